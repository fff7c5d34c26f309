// Hand-made IPv4 packets on lo through a packet socket bound to it, and
// the kernel's own packets read back off a device.  What such a socket
// sends arrives with no checksum marked as checked (lo's own traffic
// always is), so the receive path sums it in software as it would for a
// device without receive checksumming.  One program includes it once;
// everything is inline.
#pragma once

#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/if_packet.h>

#include "runtime/ulib.h"
#include "inet_client.h"

namespace lo_wire {

using namespace inet_client;

constexpr int LO_INDEX = 1;

inline u16 n16(u16 v) { return bswap16(v); }
inline u32 n32(u32 v) { return __builtin_bswap32(v); }

// A packet socket of EtherType `proto` bound to the device `ifindex`
// (whole frames, or with SOCK_DGRAM the packets without their link
// header); its reads give up after ten seconds.
inline int packet_socket(u16 proto, int ifindex, int type = SOCK_RAW)
{
    int fd = open_socket(AF_PACKET, type, n16(proto));
    if (fd < 0)
        return fd;
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = n16(proto);
    sll.sll_ifindex = ifindex;
    long args[3] = {fd, L(&sll), sizeof(sll)};
    if (socketcall(SYS_BIND, args) < 0) {
        sys_close(fd);
        return -1;
    }
    recv_timeout(fd, 10);
    return fd;
}

// A packet socket on lo for IPv4 frames.  A frame sent on lo comes in
// with no route of its own, and receive then takes a 127/8 address for a
// martian unless lo routes them: lo's route_localnet is set here too (in
// the caller's namespace).
inline int wire_socket()
{
    if (write_text_file("/proc/sys/net/ipv4/conf/lo/route_localnet", "1") <= 0)
        return -1;
    return packet_socket(ETH_P_IP, LO_INDEX);
}

// A packet socket that sees every frame of the device `ifindex`, the
// host's own among them, with room for bursts of 64 KiB aggregates read
// only between the bursts.
inline int tap_socket(int ifindex)
{
    int fd = packet_socket(ETH_P_ALL, ifindex);
    if (fd >= 0)
        set_int(fd, SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20);
    return fd;
}

// The one's-complement sum of `len` bytes added to `sum`, unfolded.
inline u32 sum_bytes(const void *data, size_t len, u32 sum = 0)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += (u32)(p[i] | (p[i + 1] << 8));
    if (len & 1)
        sum += p[len - 1];
    return sum;
}

inline u16 fold(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

// The transport sum of UDP, UDP-Lite or TCP: the pseudo-header (addresses,
// protocol, the transport length) and the first `covered` bytes.
inline u16 transport_sum(u32 saddr, u32 daddr, int proto, const void *seg, size_t len, size_t covered)
{
    u32 sum = sum_bytes(&saddr, 4);
    sum = sum_bytes(&daddr, 4, sum);
    sum += n16((u16)proto);
    sum += n16((u16)len);
    return fold(sum_bytes(seg, covered, sum));
}

// An IPv4 header of 20 bytes at buf for `payload` bytes of `proto`.
inline void ip_header(unsigned char *buf, int proto, u32 saddr, u32 daddr, size_t payload, u16 id = 1)
{
    struct iphdr *ip = reinterpret_cast<struct iphdr *>(buf);
    memset(ip, 0, sizeof(*ip));
    ip->version = 4;
    ip->ihl = 5;
    ip->tot_len = n16((u16)(20 + payload));
    ip->id = n16(id);
    ip->ttl = 64;
    ip->protocol = (unsigned char)proto;
    ip->saddr = saddr;
    ip->daddr = daddr;
    ip->check = csum(ip, 20);
}

// Sends the IPv4 packet of `len` bytes onto lo: it is received as if a
// device had delivered it.
inline long inject(int wire, const void *pkt, size_t len)
{
    static unsigned char frame[14 + 65536];
    memset(frame, 0, 12); // lo's own address, both ways
    frame[12] = ETH_P_IP >> 8;
    frame[13] = ETH_P_IP & 0xff;
    memcpy(frame + 14, pkt, len);
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = n16(ETH_P_IP);
    sll.sll_ifindex = LO_INDEX;
    sll.sll_halen = 6;
    long args[6] = {wire, L(frame), (long)(14 + len), 0, L(&sll), sizeof(sll)};
    long r = socketcall(SYS_SENDTO, args);
    return r == (long)(14 + len) ? (long)len : r;
}

// The next IPv4 packet the host itself sent that a tap socket saw,
// without its link header, into buf; its length, or -EAGAIN when none is
// queued yet.  Frames the device received are passed over.
inline long capture(int wire, unsigned char *buf, size_t len)
{
    static unsigned char frame[14 + 65536];
    for (;;) {
        struct sockaddr_ll from;
        int flen = sizeof(from);
        long args[6] = {wire, L(frame), (long)sizeof(frame), MSG_DONTWAIT, L(&from), L(&flen)};
        long r = socketcall(SYS_RECVFROM, args);
        if (r < 0)
            return r;
        if (from.sll_pkttype != PACKET_OUTGOING || r < 14 + 20)
            continue;
        size_t n = (size_t)r - 14 < len ? (size_t)r - 14 : len;
        memcpy(buf, frame + 14, n);
        return (long)n;
    }
}

} // namespace lo_wire
