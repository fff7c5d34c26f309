// A UDP-over-IPv6 receiver (and sender) for shell sessions, which have no
// busybox applet that listens on UDP nor one that sends to a group:
//
//     udp6-sink PORT [ADDR]                 one datagram on [ADDR]:PORT (::1 by default),
//                                           written out with a newline
//     udp6-sink PORT ADDR GROUP IFINDEX     joined to GROUP on that interface: each
//                                           datagram written out; at "leave" it leaves
//                                           the group and writes "left"; ends at "end"
//     udp6-sink -s ADDR PORT TEXT [IFINDEX] sends TEXT as one datagram (to a group: out
//                                           of that interface)
//
// The group is joined before the bind, so a session that sees the port in
// /proc/net/udp6 knows the membership is there.  A receive waits two
// minutes at most.  Exits 0 on success, 1 with a message on standard error.
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"

namespace {

long socketcall(int call, long *args) { return sys(__NR_socketcall, call, L(args)); }

int fail(const char *what)
{
    sys(__NR_write, 2, L("udp6-sink: "), 11);
    sys(__NR_write, 2, L(what), (long)strlen(what));
    sys(__NR_write, 2, L("\n"), 1);
    return 1;
}

void say(const char *s, long n)
{
    sys(__NR_write, 1, L(s), n);
    sys(__NR_write, 1, L("\n"), 1);
}

char buf[65536];

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Text form of an IPv6 address (groups of hex, one "::" at most) into
// network order, or false.
bool parse_addr6(const char *p, struct in6_addr *out)
{
    unsigned short head[8], tail[8];
    int nh = 0, nt = 0;
    bool gap = false;
    if (p[0] == ':' && p[1] == ':') {
        gap = true;
        p += 2;
    }
    while (*p) {
        unsigned v = 0;
        int digits = 0;
        for (int d; (d = hexval(*p)) >= 0; p++) {
            if (++digits > 4)
                return false;
            v = v << 4 | (unsigned)d;
        }
        if (digits == 0 || nh + nt == 8)
            return false;
        (gap ? tail[nt++] : head[nh++]) = (unsigned short)v;
        if (*p == '\0')
            break;
        if (*p != ':')
            return false;
        p++;
        if (*p == ':') {
            if (gap)
                return false;
            gap = true;
            p++;
        } else if (*p == '\0') {
            return false;
        }
    }
    if (gap ? nh + nt > 7 : nh != 8)
        return false;
    memset(out, 0, sizeof(*out));
    for (int i = 0; i < nh; i++)
        out->s6_addr16[i] = (unsigned short)(head[i] >> 8 | (head[i] & 0xff) << 8);
    for (int i = 0; i < nt; i++)
        out->s6_addr16[8 - nt + i] = (unsigned short)(tail[i] >> 8 | (tail[i] & 0xff) << 8);
    return true;
}

bool parse_uint(const char *p, unsigned max, unsigned *out)
{
    unsigned v = 0;
    if (!*p)
        return false;
    for (; *p; p++) {
        if (*p < '0' || *p > '9' || v > max / 10)
            return false;
        v = v * 10 + (unsigned)(*p - '0');
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

bool same(const char *text, long n, const char *word)
{
    return n == (long)strlen(word) && memcmp(text, word, (size_t)n) == 0;
}

long setopt(long fd, int level, int name, const void *val, long len)
{
    long args[5] = {fd, level, name, L(val), len};
    return socketcall(SYS_SETSOCKOPT, args);
}

struct sockaddr_in6 sockaddr_of(const struct in6_addr &a, unsigned port)
{
    struct sockaddr_in6 s;
    memset(&s, 0, sizeof(s));
    s.sin6_family = AF_INET6;
    s.sin6_port = (unsigned short)((port >> 8) | ((port & 0xff) << 8));
    s.sin6_addr = a;
    return s;
}

int send_one(int argc, char **argv)
{
    struct in6_addr addr;
    unsigned port = 0, ifindex = 0;
    if (!parse_addr6(argv[2], &addr))
        return fail("bad address");
    if (!parse_uint(argv[3], 65535, &port) || port == 0)
        return fail("bad port");
    if (argc == 6 && !parse_uint(argv[5], 0x7fffffff, &ifindex))
        return fail("bad interface index");
    long args[6] = {AF_INET6, SOCK_DGRAM, 0};
    const long fd = socketcall(SYS_SOCKET, args);
    if (fd < 0)
        return fail("socket");
    if (ifindex != 0 && setopt(fd, SOL_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof(ifindex)) < 0)
        return fail("IPV6_MULTICAST_IF");
    struct sockaddr_in6 to = sockaddr_of(addr, port);
    long sargs[6] = {fd, L(argv[4]), (long)strlen(argv[4]), 0, L(&to), sizeof(to)};
    if (socketcall(SYS_SENDTO, sargs) < 0)
        return fail("sendto");
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc >= 2 && same(argv[1], (long)strlen(argv[1]), "-s")) {
        if (argc != 5 && argc != 6)
            return fail("usage: udp6-sink -s ADDR PORT TEXT [IFINDEX]");
        return send_one(argc, argv);
    }
    if (argc != 2 && argc != 3 && argc != 5)
        return fail("usage: udp6-sink PORT [ADDR [GROUP IFINDEX]]");
    unsigned port = 0;
    if (!parse_uint(argv[1], 65535, &port) || port == 0)
        return fail("bad port");
    struct in6_addr addr;
    if (!parse_addr6(argc >= 3 ? argv[2] : "::1", &addr))
        return fail("bad address");
    struct ipv6_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    const bool joined = argc == 5;
    if (joined) {
        unsigned ifindex = 0;
        if (!parse_addr6(argv[3], &mreq.ipv6mr_multiaddr))
            return fail("bad group");
        if (!parse_uint(argv[4], 0x7fffffff, &ifindex))
            return fail("bad interface index");
        mreq.ipv6mr_ifindex = (int)ifindex;
    }

    long args[6] = {AF_INET6, SOCK_DGRAM, 0};
    const long fd = socketcall(SYS_SOCKET, args);
    if (fd < 0)
        return fail("socket");
    struct timeval tv = {120, 0};
    setopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (joined && setopt(fd, SOL_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0)
        return fail("IPV6_ADD_MEMBERSHIP");
    struct sockaddr_in6 sin6 = sockaddr_of(addr, port);
    long bargs[3] = {fd, L(&sin6), sizeof(sin6)};
    if (socketcall(SYS_BIND, bargs) < 0)
        return fail("bind");
    for (;;) {
        long rargs[6] = {fd, L(buf), sizeof(buf), 0, 0, 0};
        const long n = socketcall(SYS_RECVFROM, rargs);
        if (n < 0)
            return fail("no datagram");
        say(buf, n);
        if (!joined || same(buf, n, "end"))
            return 0;
        if (same(buf, n, "leave")) {
            if (setopt(fd, SOL_IPV6, IPV6_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) < 0)
                return fail("IPV6_DROP_MEMBERSHIP");
            say("left", 4);
        }
    }
}
