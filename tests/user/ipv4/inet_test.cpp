// The IPv4 family, ICMP and raw sockets as a program sees them on lo, as
// root and first process: which socket types exist, the ICMP filter, echo
// and timestamp replies, header inclusion and its limits, protocol
// unreachable (and its absence when a raw socket takes the protocol),
// broadcast echoes, the IPv4 socket options' limits, control messages,
// the error queue, and /proc/net/raw.  Every wait for a packet is bounded
// by a receive timeout long enough that only a lost packet reaches it.
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/errqueue.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include "runtime/ulib.h"
#include "inet_client.h"

namespace {

using namespace inet_client;

constexpr u32 LO_BCAST = 0xffffff7f;  // 127.255.255.255

// Two seconds: a reply on lo comes within the same system call; only a
// packet that never comes waits this long.
void bound_wait(int fd) { recv_timeout(fd, 2); }

// Reads packets until one whose ICMP part has `type` (and, for echoes, the
// identifier); returns its ICMP offset in buf or -1.
long wait_icmp(int fd, unsigned char *buf, size_t len, int type, u16 id, bool match_id = true)
{
    for (int n = 0; n < 16; n++) {
        long r = recv_from(fd, buf, len, 0);
        if (r < 20)
            return -1;
        const struct iphdr *ip = reinterpret_cast<const struct iphdr *>(buf);
        long off = ip->ihl * 4;
        const struct icmphdr *h = reinterpret_cast<const struct icmphdr *>(buf + off);
        if (ip->protocol == 1 && h->type == type && (!match_id || h->un.echo.id == id))
            return off;
    }
    return -1;
}

// Whether the socket has a queued ICMP packet of `type` (without waiting).
bool has_icmp(int fd, int type)
{
    unsigned char buf[256];
    for (;;) {
        long r = recv_from(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r < 20)
            return false;
        const struct iphdr *ip = reinterpret_cast<const struct iphdr *>(buf);
        if (buf[ip->ihl * 4] == type)
            return true;
    }
}

// An IPv4 header for a header-inclusion send.
void build_ip(unsigned char *buf, int ihl, int protocol, size_t total, u32 daddr)
{
    struct iphdr *ip = reinterpret_cast<struct iphdr *>(buf);
    memset(buf, 0, (size_t)ihl * 4);
    ip->version = 4;
    ip->ihl = (unsigned)ihl;
    ip->ttl = 64;
    ip->protocol = (u8)protocol;
    ip->tot_len = bswap16((u16)total);
    ip->daddr = daddr;
}

// ---- cases

int socket_types_of_the_family()
{
    // Stream sockets are TCP's, by default or by name, and no other
    // protocol's; ping sockets exist but the default group range lets
    // nobody open one; a raw socket needs a protocol.
    int tcp = inet_socket(SOCK_STREAM, 0);
    CHECK(tcp >= 0);
    sys_close(tcp);
    tcp = inet_socket(SOCK_STREAM, 6);
    CHECK(tcp >= 0);
    sys_close(tcp);
    CHECK(inet_socket(SOCK_STREAM, 17) == -EPROTONOSUPPORT);
    int udp = inet_socket(SOCK_DGRAM, 0);
    CHECK(udp >= 0);
    sys_close(udp);
    CHECK(inet_socket(SOCK_DGRAM, 1) == -EACCES);
    CHECK(inet_socket(SOCK_RAW, 0) == -EPROTONOSUPPORT);
    int fd = inet_socket(SOCK_RAW, 255);
    CHECK(fd >= 0);
    int v = 0, len = sizeof(v);
    CHECK(getopt(fd, SOL_IP, IP_HDRINCL, &v, &len) == 0);
    CHECK(v == 1);
    sys_close(fd);
    fd = inet_socket(SOCK_RAW, 1);
    CHECK(fd >= 0);
    len = sizeof(v);
    CHECK(getopt(fd, SOL_IP, IP_HDRINCL, &v, &len) == 0 && v == 0);
    sys_close(fd);
    return 0;
}

int unprivileged_raw_socket_is_refused()
{
    CHECK(sys(__NR_setresuid, 1000, 1000, 1000) == 0);
    CHECK(inet_socket(SOCK_RAW, 1) == -EPERM);
    return 0;
}

int icmp_filter_option()
{
    int fd = inet_socket(SOCK_RAW, 1);
    int other = inet_socket(SOCK_RAW, 253);
    CHECK(fd >= 0 && other >= 0);
    struct icmp_filter f = {1u << ICMP_ECHOREPLY};
    CHECK(setopt(fd, SOL_RAW, ICMP_FILTER, &f, sizeof(f)) == 0);
    struct icmp_filter g = {0};
    int len = 8; // longer than the filter: 4 bytes come back
    CHECK(getopt(fd, SOL_RAW, ICMP_FILTER, &g, &len) == 0);
    CHECK(len == 4 && g.data == f.data);
    len = -1;
    CHECK(getopt(fd, SOL_RAW, ICMP_FILTER, &g, &len) == -EINVAL);
    CHECK(setopt(fd, SOL_RAW, 2, &f, sizeof(f)) == -ENOPROTOOPT);
    CHECK(setopt(other, SOL_RAW, ICMP_FILTER, &f, sizeof(f)) == -EOPNOTSUPP);
    CHECK(setopt(fd, SOL_RAW, ICMP_FILTER, (void *)16, sizeof(f)) == -EFAULT);
    sys_close(fd);
    sys_close(other);
    return 0;
}

int echo_is_answered_and_filtered()
{
    CHECK(lo_up());
    int a = inet_socket(SOCK_RAW, 1);
    int b = inet_socket(SOCK_RAW, 1);
    CHECK(a >= 0 && b >= 0);
    bound_wait(a);
    struct icmp_filter f = {1u << ICMP_ECHOREPLY};
    CHECK(setopt(b, SOL_RAW, ICMP_FILTER, &f, sizeof(f)) == 0);

    unsigned char req[64 + 8];
    size_t n = build_icmp(req, ICMP_ECHO, 0x4242, bswap16(1), 56);
    CHECK(send_to(a, req, n, LOOPBACK) == (long)n);

    unsigned char buf[256];
    long off = wait_icmp(a, buf, sizeof(buf), ICMP_ECHOREPLY, 0x4242);
    CHECK(off >= 20);
    const struct icmphdr *h = reinterpret_cast<const struct icmphdr *>(buf + off);
    CHECK(h->code == 0 && h->un.echo.sequence == bswap16(1));
    CHECK(csum(buf + off, n) == 0);
    CHECK(!memcmp(buf + off + 8, req + 8, 56));
    // The filtering socket saw the request but never the reply.
    CHECK(!has_icmp(b, ICMP_ECHOREPLY));
    sys_close(a);
    sys_close(b);
    return 0;
}

int timestamp_is_answered()
{
    CHECK(lo_up());
    int fd = inet_socket(SOCK_RAW, 1);
    CHECK(fd >= 0);
    bound_wait(fd);
    unsigned char req[20];
    memset(req, 0, sizeof(req));
    req[0] = ICMP_TIMESTAMP;
    req[4] = 0x12;
    req[8] = 0xaa; // originate time
    reinterpret_cast<struct icmphdr *>(req)->checksum = csum(req, sizeof(req));
    CHECK(send_to(fd, req, sizeof(req), LOOPBACK) == (long)sizeof(req));
    unsigned char buf[256];
    long off = wait_icmp(fd, buf, sizeof(buf), ICMP_TIMESTAMPREPLY, 0, false);
    CHECK(off >= 20);
    const struct iphdr *ip = reinterpret_cast<const struct iphdr *>(buf);
    CHECK(bswap16(ip->tot_len) == off + 20);
    CHECK(buf[off + 8] == 0xaa && buf[off + 4] == 0x12);
    CHECK(csum(buf + off, 20) == 0);
    sys_close(fd);
    return 0;
}

int header_inclusion_limits()
{
    int fd = inet_socket(SOCK_RAW, 255);
    CHECK(fd >= 0);
    unsigned char pkt[64];
    // IHL 15 claims 60 bytes of header in a 40-byte packet.
    build_ip(pkt, 5, 253, 40, LOOPBACK);
    reinterpret_cast<struct iphdr *>(pkt)->ihl = 15;
    CHECK(send_to(fd, pkt, 40, LOOPBACK) == -EINVAL);
    // Too long for any datagram: refused before routing.
    static unsigned char big[70000];
    CHECK(send_to(fd, big, sizeof(big), LOOPBACK) == -EMSGSIZE);
    CHECK(send_to(fd, pkt, 40, LOOPBACK, MSG_OOB) == -EOPNOTSUPP);
    // Options cannot be added to a header the caller writes.
    unsigned char nop[4] = {1, 1, 1, 0};
    CHECK(setopt(fd, SOL_IP, IP_OPTIONS, nop, 4) == 0);
    build_ip(pkt, 5, 253, 40, LOOPBACK);
    CHECK(send_to(fd, pkt, 40, LOOPBACK) == -EINVAL);
    sys_close(fd);
    return 0;
}

int unhandled_protocol_draws_unreachable()
{
    CHECK(lo_up());
    int icmp = inet_socket(SOCK_RAW, 1);
    int hdr = inet_socket(SOCK_RAW, 255);
    CHECK(icmp >= 0 && hdr >= 0);
    bound_wait(icmp);
    unsigned char pkt[40];
    build_ip(pkt, 5, 253, sizeof(pkt), LOOPBACK);
    CHECK(send_to(hdr, pkt, sizeof(pkt), LOOPBACK) == (long)sizeof(pkt));
    unsigned char buf[256];
    long off = wait_icmp(icmp, buf, sizeof(buf), ICMP_DEST_UNREACH, 0, false);
    CHECK(off >= 20);
    CHECK(buf[off + 1] == ICMP_PROT_UNREACH);
    // The quoted header is the packet sent, its source filled in.
    const struct iphdr *q = reinterpret_cast<const struct iphdr *>(buf + off + 8);
    CHECK(q->protocol == 253 && q->daddr == LOOPBACK && q->saddr == LOOPBACK);

    // A raw socket of protocol 253 takes such packets: no error any more.
    int taker = inet_socket(SOCK_RAW, 253);
    CHECK(taker >= 0);
    bound_wait(taker);
    CHECK(send_to(hdr, pkt, sizeof(pkt), LOOPBACK) == (long)sizeof(pkt));
    long r = recv_from(taker, buf, sizeof(buf), 0);
    CHECK(r == (long)sizeof(pkt));
    CHECK(reinterpret_cast<struct iphdr *>(buf)->protocol == 253);
    CHECK(!has_icmp(icmp, ICMP_DEST_UNREACH));
    sys_close(taker);
    sys_close(icmp);
    sys_close(hdr);
    return 0;
}

int broadcast_echo()
{
    CHECK(lo_up());
    int fd = inet_socket(SOCK_RAW, 1);
    CHECK(fd >= 0);
    unsigned char req[16];
    size_t n = build_icmp(req, ICMP_ECHO, 0x5151, 0, 8);
    CHECK(send_to(fd, req, n, LO_BCAST) == -EACCES);
    CHECK(set_int(fd, SOL_SOCKET, SO_BROADCAST, 1) == 0);
    CHECK(send_to(fd, req, n, LO_BCAST) == (long)n);
    // Broadcast echoes are ignored by default: the request arrives, no reply.
    CHECK(!has_icmp(fd, ICMP_ECHOREPLY));
    sys_close(fd);
    return 0;
}

int ip_option_limits()
{
    int fd = inet_socket(SOCK_RAW, 1);
    CHECK(fd >= 0);
    unsigned char zero = 0;
    CHECK(setopt(fd, SOL_IP, IP_TTL, &zero, 1) == -EINVAL);
    CHECK(set_int(fd, SOL_IP, IP_TTL, 256) == -EINVAL);
    CHECK(set_int(fd, SOL_IP, IP_TTL, 0) == -EINVAL);
    CHECK(set_int(fd, SOL_IP, IP_TTL, 7) == 0);
    int v = 0, len = sizeof(v);
    CHECK(getopt(fd, SOL_IP, IP_TTL, &v, &len) == 0 && v == 7);
    CHECK(set_int(fd, SOL_IP, IP_TTL, -1) == 0);
    len = sizeof(v);
    CHECK(getopt(fd, SOL_IP, IP_TTL, &v, &len) == 0 && v == 64);

    unsigned char opts[41];
    memset(opts, 1, sizeof(opts));
    CHECK(setopt(fd, SOL_IP, IP_OPTIONS, opts, 41) == -EINVAL);

    CHECK(set_int(fd, SOL_IP, IP_TOS, 0x10) == 0);
    unsigned char b = 0;
    len = 1;
    CHECK(getopt(fd, SOL_IP, IP_TOS, &b, &len) == 0 && len == 1 && b == 0x10);
    int big[2] = {0, 0};
    len = 8;
    CHECK(getopt(fd, SOL_IP, IP_TOS, big, &len) == 0 && len == 4 && big[0] == 0x10);

    CHECK(set_int(fd, SOL_IP, IP_MTU_DISCOVER, 6) == -EINVAL);
    CHECK(set_int(fd, SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE) == 0);
    CHECK(set_int(fd, SOL_IP, IP_MULTICAST_TTL, 256) == -EINVAL);
    CHECK(set_int(fd, SOL_IP, IP_MULTICAST_ALL, 2) == -EINVAL);
    CHECK(set_int(fd, SOL_IP, IP_UNICAST_IF, (int)0x63000000) == -EADDRNOTAVAIL); // index 99
    CHECK(set_int(fd, SOL_IP, 99, 1) == -ENOPROTOOPT);
    len = sizeof(v);
    CHECK(getopt(fd, SOL_IP, IP_MTU, &v, &len) == -ENOTCONN);

    unsigned char msf[140 + 128];
    memset(msf, 0, sizeof(msf));
    CHECK(setopt(fd, SOL_IP, IP_MSFILTER, msf, 15) == -EINVAL);
    // Sixteen bytes that claim one source need twenty.
    msf[12] = 1;
    CHECK(setopt(fd, SOL_IP, IP_MSFILTER, msf, 16) == -EINVAL);
    memset(msf, 0, sizeof(msf));
    CHECK(setopt(fd, SOL_IP, MCAST_MSFILTER, msf, 139) == -EINVAL);
    len = 139;
    CHECK(getopt(fd, SOL_IP, MCAST_MSFILTER, msf, &len) == -EINVAL);
    len = 15;
    CHECK(getopt(fd, SOL_IP, IP_MSFILTER, msf, &len) == -EINVAL);

    // Unmapped memory: a fault, never an oops.
    CHECK(setopt(fd, SOL_IP, IP_TTL, (void *)16, 4) == -EFAULT);
    CHECK(getopt(fd, SOL_IP, IP_TTL, (void *)16, &len) == -EFAULT);
    CHECK(setopt(fd, SOL_IP, IP_OPTIONS, (void *)16, 8) == -EFAULT);
    CHECK(setopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, (void *)16, 12) == -EFAULT);
    sys_close(fd);
    return 0;
}

int control_messages_are_checked()
{
    CHECK(lo_up());
    int fd = inet_socket(SOCK_RAW, 1);
    CHECK(fd >= 0);
    unsigned char req[16];
    size_t n = build_icmp(req, ICMP_ECHO, 0x6161, 0, 8);
    struct sockaddr_in sin = to_addr(LOOPBACK);
    struct iovec iov = {req, n};
    alignas(4) unsigned char ctl[CMSG_SPACE(sizeof(struct in_pktinfo))];
    memset(ctl, 0, sizeof(ctl));
    struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl), &sin);
    struct cmsghdr *c = reinterpret_cast<struct cmsghdr *>(ctl);
    c->cmsg_level = SOL_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo)) - 1; // 23 bytes
    CHECK(send_msg(fd, &m, 0) == -EINVAL);
    c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    CHECK(send_msg(fd, &m, 0) == (long)n);
    // A TTL outside 1-255 and an unknown type.
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int ttl = 0;
    memcpy(CMSG_DATA(c), &ttl, sizeof(ttl));
    m.msg_controllen = CMSG_SPACE(sizeof(int));
    CHECK(send_msg(fd, &m, 0) == -EINVAL);
    c->cmsg_type = 77;
    CHECK(send_msg(fd, &m, 0) == -EINVAL);
    m.msg_control = (void *)16;
    CHECK(send_msg(fd, &m, 0) == -EFAULT);
    sys_close(fd);
    return 0;
}

int packet_information_on_receive()
{
    CHECK(lo_up());
    int fd = inet_socket(SOCK_RAW, 1);
    CHECK(fd >= 0);
    bound_wait(fd);
    CHECK(set_int(fd, SOL_IP, IP_PKTINFO, 1) == 0);
    CHECK(set_int(fd, SOL_IP, IP_RECVTTL, 1) == 0);
    unsigned char req[16];
    size_t n = build_icmp(req, ICMP_ECHO, 0x7171, 0, 8);
    CHECK(send_to(fd, req, n, LOOPBACK) == (long)n);
    unsigned char buf[256];
    struct iovec iov = {buf, sizeof(buf)};
    alignas(4) unsigned char ctl[128];
    struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl));
    CHECK(recv_msg(fd, &m, 0) > 20);
    CHECK(has_lo_pktinfo_and_ttl(&m));
    sys_close(fd);
    return 0;
}

int oversized_header_inclusion_is_queued_as_error()
{
    CHECK(lo_up());
    // lo at MTU 1500: a 2000-byte packet with its own header cannot go.
    int fd = inet_socket(SOCK_RAW, 255);
    CHECK(fd >= 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "lo", 3);
    ifr.ifr_mtu = 1500;
    CHECK(sys(__NR_ioctl, fd, SIOCSIFMTU, L(&ifr)) == 0);
    CHECK(set_int(fd, SOL_IP, IP_RECVERR, 1) == 0);
    static unsigned char pkt[2000];
    build_ip(pkt, 5, 253, sizeof(pkt), LOOPBACK);
    CHECK(send_to(fd, pkt, sizeof(pkt), LOOPBACK) == -EMSGSIZE);

    unsigned char data[64];
    struct iovec iov = {data, sizeof(data)};
    alignas(4) unsigned char ctl[128];
    struct sockaddr_in from;
    struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl), &from);
    CHECK(recv_msg(fd, &m, MSG_ERRQUEUE) == 0);
    CHECK(m.msg_flags & MSG_ERRQUEUE);
    CHECK(from.sin_addr.s_addr == LOOPBACK);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    CHECK(c && c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR);
    struct sock_extended_err ee;
    memcpy(&ee, CMSG_DATA(c), sizeof(ee));
    CHECK(ee.ee_errno == EMSGSIZE && ee.ee_origin == SO_EE_ORIGIN_LOCAL && ee.ee_info == 1500);
    struct sockaddr_in offender;
    memcpy(&offender, CMSG_DATA(c) + sizeof(ee), sizeof(offender));
    CHECK(offender.sin_family == AF_UNSPEC);
    CHECK(recv_msg(fd, &m, MSG_ERRQUEUE) == -EAGAIN);

    ifr.ifr_mtu = 65536;
    CHECK(sys(__NR_ioctl, fd, SIOCSIFMTU, L(&ifr)) == 0);
    sys_close(fd);
    return 0;
}

int proc_net_raw_lists_sockets()
{
    int fd = inet_socket(SOCK_RAW, 253);
    CHECK(fd >= 0);
    char buf[2048];
    long m = sys(__NR_mount, L("proc"), L("/proc"), L("proc"), 0, 0);
    CHECK(m == 0 || m == -EBUSY);
    int pf = (int)sys(__NR_open, L("/proc/net/raw"), O_RDONLY);
    CHECK(pf >= 0);
    long n = sys(__NR_read, pf, L(buf), sizeof(buf) - 1);
    sys_close(pf);
    CHECK(n > 0);
    buf[n] = 0;
    const char head[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                        "inode ref pointer drops\n";
    CHECK(!memcmp(buf, head, sizeof(head) - 1));
    bool found = false;
    for (long i = 0; i + 26 < n; i++)
        if (!memcmp(buf + i, "253: 00000000:00FD 00000000:0000 07", 35))
            found = true;
    CHECK(found);
    sys_close(fd);
    return 0;
}

int raw_socket_ioctls()
{
    CHECK(lo_up());
    int fd = inet_socket(SOCK_RAW, 1);
    CHECK(fd >= 0);
    bound_wait(fd);
    int v = -1;
    CHECK(sys(__NR_ioctl, fd, SIOCINQ, L(&v)) == 0 && v == 0);
    unsigned char req[16];
    size_t n = build_icmp(req, ICMP_ECHO, 0x1357, 0, 8);
    CHECK(send_to(fd, req, n, LOOPBACK) == (long)n);
    unsigned char buf[256];
    CHECK(wait_icmp(fd, buf, sizeof(buf), ICMP_ECHO, 0x1357) >= 20);
    // The reply follows the request: its whole packet is queued.
    CHECK(sys(__NR_ioctl, fd, SIOCINQ, L(&v)) == 0 && v == (int)(20 + n));
    CHECK(sys(__NR_ioctl, fd, SIOCOUTQ, L(&v)) == 0 && v >= 0);
    sys_close(fd);
    return 0;
}

bool set_lo_mtu(int fd, int mtu)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "lo", 3);
    ifr.ifr_mtu = mtu;
    return sys(__NR_ioctl, fd, SIOCSIFMTU, L(&ifr)) == 0;
}

int large_echoes_come_back_whole()
{
    CHECK(lo_up());
    int fd = inet_socket(SOCK_RAW, 1);
    CHECK(fd >= 0);
    bound_wait(fd);
    int rcvbuf = 1 << 20;
    CHECK(set_int(fd, SOL_SOCKET, SO_RCVBUF, rcvbuf) == 0);
    struct icmp_filter f = {1u << ICMP_ECHO};
    CHECK(setopt(fd, SOL_RAW, ICMP_FILTER, &f, sizeof(f)) == 0);
    // At MTU 1500 both leave in fragments and come back reassembled.
    CHECK(set_lo_mtu(fd, 1500));
    static unsigned char req[65000], buf[65600];
    const size_t sizes[] = {3000, 65000};
    for (size_t size : sizes) {
        size_t n = build_icmp(req, ICMP_ECHO, 0x2468, bswap16((u16)size), size - 8);
        CHECK(send_to(fd, req, n, LOOPBACK) == (long)n);
        long off = wait_icmp(fd, buf, sizeof(buf), ICMP_ECHOREPLY, 0x2468);
        CHECK(off == 20);
        const struct iphdr *ip = reinterpret_cast<const struct iphdr *>(buf);
        CHECK(bswap16(ip->tot_len) == 20 + n);
        CHECK(!memcmp(buf + off + 8, req + 8, n - 8));
        CHECK(csum(buf + off, n) == 0);
    }
    CHECK(set_lo_mtu(fd, 65536));
    sys_close(fd);
    return 0;
}

int df_datagram_above_the_mtu()
{
    // Path-MTU discovery on: a datagram above lo's MTU of 1500 is refused
    // and the MTU is queued for the sender.
    CHECK(lo_up());
    int fd = inet_socket(SOCK_RAW, 1);
    CHECK(fd >= 0);
    CHECK(set_lo_mtu(fd, 1500));
    CHECK(set_int(fd, SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO) == 0);
    CHECK(set_int(fd, SOL_IP, IP_RECVERR, 1) == 0);
    static unsigned char req[2000];
    size_t n = build_icmp(req, ICMP_ECHO, 0x3579, 0, sizeof(req) - 8);
    CHECK(send_to(fd, req, n, LOOPBACK) == -EMSGSIZE);
    unsigned char data[64];
    struct iovec iov = {data, sizeof(data)};
    alignas(4) unsigned char ctl[128];
    struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl));
    CHECK(recv_msg(fd, &m, MSG_ERRQUEUE) >= 0);
    struct sock_extended_err ee;
    CHECK(recverr_of(&m, &ee));
    CHECK(ee.ee_errno == EMSGSIZE && ee.ee_origin == SO_EE_ORIGIN_LOCAL && ee.ee_info == 1500);
    CHECK(set_lo_mtu(fd, 65536));
    sys_close(fd);
    return 0;
}

// An ICMP packet sent with its own header counts its ICMP type (the byte
// after the header), not the header's first byte.
int header_inclusion_counts_the_icmp_type()
{
    CHECK(lo_up());
    long m = sys(__NR_mount, L("proc"), L("/proc"), L("proc"), 0, 0);
    CHECK(m == 0 || m == -EBUSY);
    int hdr = inet_socket(SOCK_RAW, 255);
    CHECK(hdr >= 0);
    unsigned char pkt[20 + 16];
    build_ip(pkt, 5, 1, sizeof(pkt), LOOPBACK);
    build_icmp(pkt + 20, ICMP_TIMESTAMPREPLY, 0x1111, 0, 8);
    CHECK(send_to(hdr, pkt, sizeof(pkt), LOOPBACK) == (long)sizeof(pkt));
    static char sn[4096];
    int sf = (int)sys(__NR_open, L("/proc/net/snmp"), O_RDONLY);
    CHECK(sf >= 0);
    long k = sys(__NR_read, sf, L(sn), sizeof(sn) - 1);
    sys_close(sf);
    CHECK(k > 0);
    sn[k] = 0;
    bool out14 = false, out69 = false;
    for (long i = 0; i + 10 < k; i++) {
        if (!memcmp(sn + i, "OutType14", 9))
            out14 = true;
        if (!memcmp(sn + i, "OutType69", 9))
            out69 = true;
    }
    CHECK(out14 && !out69);
    sys_close(hdr);
    return 0;
}

} // namespace

CASES({"socket_types_of_the_family", socket_types_of_the_family},
      {"unprivileged_raw_socket_is_refused", unprivileged_raw_socket_is_refused},
      {"icmp_filter_option", icmp_filter_option},
      {"echo_is_answered_and_filtered", echo_is_answered_and_filtered},
      {"timestamp_is_answered", timestamp_is_answered},
      {"header_inclusion_limits", header_inclusion_limits},
      {"unhandled_protocol_draws_unreachable", unhandled_protocol_draws_unreachable},
      {"broadcast_echo", broadcast_echo},
      {"ip_option_limits", ip_option_limits},
      {"control_messages_are_checked", control_messages_are_checked},
      {"packet_information_on_receive", packet_information_on_receive},
      {"oversized_header_inclusion_is_queued_as_error", oversized_header_inclusion_is_queued_as_error},
      {"proc_net_raw_lists_sockets", proc_net_raw_lists_sockets},
      {"raw_socket_ioctls", raw_socket_ioctls},
      {"large_echoes_come_back_whole", large_echoes_come_back_whole},
      {"df_datagram_above_the_mtu", df_datagram_above_the_mtu},
      {"header_inclusion_counts_the_icmp_type", header_inclusion_counts_the_icmp_type})
