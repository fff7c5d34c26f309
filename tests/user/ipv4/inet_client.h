// What the IPv4 user tests share to use sockets and read what the kernel
// counts: socketcall wrappers, the receive timeout that bounds every wait,
// the Internet checksum and an ICMP message built with it, lo brought up,
// text searches and the "name line, value line" pairs of /proc/net/snmp
// and netstat.  One program includes it once; everything is inline.
#pragma once

#include <uapi/tovix/errqueue.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include "runtime/ulib.h"

namespace inet_client {

constexpr u32 LOOPBACK = 0x0100007f; // 127.0.0.1, network order

// An IPv4 address in network order from its dotted form.
constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return a | b << 8 | c << 16 | d << 24; }

inline u16 bswap16(u16 v) { return (u16)((v << 8) | (v >> 8)); }

// ---- sockets

inline long socketcall(int call, long *args) { return sys(__NR_socketcall, call, L(args)); }

inline int open_socket(int family, int type, int protocol)
{
    long args[3] = {family, type, protocol};
    return (int)socketcall(SYS_SOCKET, args);
}

inline int inet_socket(int type, int protocol) { return open_socket(AF_INET, type, protocol); }

inline long setopt(int fd, int level, int name, const void *val, int len)
{
    long args[5] = {fd, level, name, L(val), len};
    return socketcall(SYS_SETSOCKOPT, args);
}

// The length pointer is untyped so that a case can hand over one that
// points nowhere.
inline long getopt(int fd, int level, int name, void *val, void *len)
{
    long args[5] = {fd, level, name, L(val), L(len)};
    return socketcall(SYS_GETSOCKOPT, args);
}

inline long set_int(int fd, int level, int name, int v) { return setopt(fd, level, name, &v, sizeof(v)); }

inline struct sockaddr_in to_addr(u32 addr)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    return sin;
}

// An IPv6 address (16 bytes, network order) and a port in host order.
inline struct sockaddr_in6 to_addr6(const u8 (&addr)[16], u16 port)
{
    struct sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = bswap16(port);
    memcpy(&sin6.sin6_addr, addr, 16);
    return sin6;
}

inline long send_to(int fd, const void *buf, size_t len, u32 addr, int flags = 0)
{
    struct sockaddr_in sin = to_addr(addr);
    long args[6] = {fd, L(buf), (long)len, flags, L(&sin), sizeof(sin)};
    return socketcall(SYS_SENDTO, args);
}

inline long recv_from(int fd, void *buf, size_t len, int flags, struct sockaddr_in *from = nullptr)
{
    int alen = sizeof(struct sockaddr_in);
    long args[6] = {fd, L(buf), (long)len, flags, L(from), from ? L(&alen) : 0};
    return socketcall(SYS_RECVFROM, args);
}

// The message header pointers are untyped so that a case can hand over
// one that points nowhere.
inline long send_msg(int fd, const void *m, int flags = 0)
{
    long args[3] = {fd, L(m), flags};
    return socketcall(SYS_SENDMSG, args);
}

inline long recv_msg(int fd, void *m, int flags = 0)
{
    long args[3] = {fd, L(m), flags};
    return socketcall(SYS_RECVMSG, args);
}

// A message header over `iovlen` buffers; the peer's address and the
// control data go where given.
inline struct msghdr make_msg(struct iovec *iov, size_t iovlen, void *ctl = nullptr, size_t ctllen = 0,
                              struct sockaddr_in *peer = nullptr)
{
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    if (peer) {
        m.msg_name = peer;
        m.msg_namelen = sizeof(*peer);
    }
    m.msg_iov = iov;
    m.msg_iovlen = iovlen;
    m.msg_control = ctl;
    m.msg_controllen = ctllen;
    return m;
}

// The extended error in the first control message of a message read from
// the error queue; false when that message is no whole IP_RECVERR.
inline bool recverr_of(struct msghdr *m, struct sock_extended_err *ee)
{
    struct cmsghdr *c = CMSG_FIRSTHDR(m);
    if (!c || c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR || m->msg_controllen < CMSG_LEN(sizeof(*ee)))
        return false;
    memcpy(ee, CMSG_DATA(c), sizeof(*ee));
    return true;
}

// Whether a message received on lo carries both IP_PKTINFO (lo, 127.0.0.1)
// and IP_TTL.
inline bool has_lo_pktinfo_and_ttl(struct msghdr *m)
{
    bool info = false, ttl = false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            info = pi.ipi_ifindex == 1 && pi.ipi_addr.s_addr == LOOPBACK;
        }
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL)
            ttl = true;
    }
    return info && ttl;
}

// Reads on fd give up after `sec` seconds.
inline void recv_timeout(int fd, long sec)
{
    struct timeval tv = {sec, 0};
    setopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// The device `name` up.
inline bool link_up(const char *name)
{
    int fd = inet_socket(SOCK_RAW, 1);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name, strlen(name) + 1);
    bool ok = sys(__NR_ioctl, fd, SIOCGIFFLAGS, L(&ifr)) == 0;
    ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP);
    ok = ok && sys(__NR_ioctl, fd, SIOCSIFFLAGS, L(&ifr)) == 0;
    sys_close(fd);
    return ok;
}

// lo up: the test archive has no boot program to do it.
inline bool lo_up() { return link_up("lo"); }

// ---- ICMP

inline u16 csum(const void *data, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    u32 sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += (u32)(p[i] | (p[i + 1] << 8));
    if (len & 1)
        sum += p[len - 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

// An ICMP message of `type` with identifier and sequence and `extra`
// bytes of counting body; its length.
inline size_t build_icmp(unsigned char *buf, int type, u16 id, u16 seq, size_t extra)
{
    struct icmphdr *h = reinterpret_cast<struct icmphdr *>(buf);
    memset(buf, 0, sizeof(*h) + extra);
    h->type = (u8)type;
    h->un.echo.id = id;
    h->un.echo.sequence = seq;
    for (size_t i = 0; i < extra; i++)
        buf[sizeof(*h) + i] = (unsigned char)i;
    h->checksum = csum(buf, sizeof(*h) + extra);
    return sizeof(*h) + extra;
}

// ---- text

inline const char *find(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    for (size_t left = strlen(hay); left >= n; hay++, left--)
        if (memcmp(hay, needle, n) == 0)
            return hay;
    return nullptr;
}

// In text of "tag name name ..." lines each followed by a "tag value
// value ..." line (/proc/net/snmp, netstat): the value under `name`, or
// -1 when no such pair holds it.
inline long long pair_value(const char *file, const char *tag, const char *name)
{
    size_t tl = strlen(tag), nl = strlen(name);
    for (const char *p = file; p && *p;) {
        if (memcmp(p, tag, tl) == 0) {
            // Name line: count the position of `name`.
            const char *end = p;
            while (*end && *end != '\n')
                end++;
            int idx = -1, pos = 0;
            for (const char *q = p + tl; q < end;) {
                while (q < end && *q == ' ')
                    q++;
                const char *w = q;
                while (q < end && *q != ' ')
                    q++;
                if ((size_t)(q - w) == nl && memcmp(w, name, nl) == 0) {
                    idx = pos;
                    break;
                }
                if (q > w)
                    pos++;
            }
            const char *vals = *end ? end + 1 : end;
            if (idx >= 0 && memcmp(vals, tag, tl) == 0) {
                const char *q = vals + tl;
                for (int i = 0;; i++) {
                    while (*q == ' ')
                        q++;
                    bool neg = *q == '-';
                    if (neg)
                        q++;
                    long long v = 0;
                    if (*q < '0' || *q > '9')
                        return -1;
                    while (*q >= '0' && *q <= '9')
                        v = v * 10 + (*q++ - '0');
                    if (i == idx)
                        return neg ? -v : v;
                }
            }
            // The value line of this pair; go on after it.
            p = vals;
            while (*p && *p != '\n')
                p++;
            if (*p)
                p++;
            continue;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return -1;
}

// A counter of /proc/net/snmp's "Ip:" lines, -1 when absent.
inline long snmp_ip(const char *name)
{
    static char text[8192];
    if (read_file("/proc/net/snmp", text, sizeof(text)) <= 0)
        return -1;
    return (long)pair_value(text, "Ip:", name);
}

} // namespace inet_client
