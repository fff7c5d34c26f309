// What the packet socket user tests share: sockets of family 17 and
// their addresses, frames on lo, waits for readiness, lo's flags, MTU and
// promiscuity count, and addresses that are not mapped.  One program
// includes it once; everything is inline.
#pragma once

#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/if_link.h>
#include <uapi/tovix/if_packet.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/stat.h>

#include "runtime/ulib.h"
#include "ipv4/rtnl_client.h"

namespace packet_client {

using namespace rtnl_client;

inline constexpr u16 P_EX = ETH_P_802_EX1; // nothing else on lo carries it
inline constexpr int LO = 1;
inline constexpr int ARPHRD_LOOPBACK_TYPE = 772;
inline constexpr unsigned char ZERO_MAC[6] = {0, 0, 0, 0, 0, 0}; // lo's own address
inline constexpr unsigned char SRC_MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr unsigned char BCAST_MAC[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr unsigned char MCAST_MAC[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
inline constexpr unsigned char OTHER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

inline u16 n16(u16 v) { return bswap16(v); }

struct pollfd {
    int fd;
    short events;
    short revents;
};

inline int psock(int type, u16 proto) { return open_socket(AF_PACKET, type, n16(proto)); }

inline struct sockaddr_ll ll_addr(int ifindex, u16 proto, const unsigned char *mac = nullptr, int halen = 6)
{
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = n16(proto);
    sll.sll_ifindex = ifindex;
    sll.sll_halen = (unsigned char)halen;
    if (mac)
        memcpy(sll.sll_addr, mac, 6);
    return sll;
}

inline long pbind(int fd, int ifindex, u16 proto, int len = sizeof(struct sockaddr_ll))
{
    struct sockaddr_ll sll = ll_addr(ifindex, proto);
    long args[3] = {fd, L(&sll), len};
    return socketcall(SYS_BIND, args);
}

inline long psend_to(int fd, const void *buf, size_t len, int ifindex, u16 proto, const unsigned char *dst = ZERO_MAC,
              int namelen = sizeof(struct sockaddr_ll))
{
    struct sockaddr_ll sll = ll_addr(ifindex, proto, dst);
    long args[6] = {fd, L(buf), (long)len, 0, L(&sll), namelen};
    return socketcall(SYS_SENDTO, args);
}

inline long psend(int fd, const void *buf, size_t len)
{
    long args[4] = {fd, L(buf), (long)len, 0};
    return socketcall(SYS_SEND, args);
}

inline long precv(int fd, void *buf, size_t len, int flags = 0, struct sockaddr_ll *from = nullptr, int *fromlen = nullptr)
{
    long args[6] = {fd, L(buf), (long)len, flags, L(from), L(fromlen)};
    return socketcall(SYS_RECVFROM, args);
}

inline long pgetname(int fd, void *addr, int *len)
{
    long args[3] = {fd, L(addr), L(len)};
    return socketcall(SYS_GETSOCKNAME, args);
}

inline long get_int(int fd, int name, int *v)
{
    int len = sizeof(*v);
    return getopt(fd, SOL_PACKET, name, v, &len);
}

// A frame: destination, source, EtherType, then `n` bytes of `fill`.
inline size_t frame(unsigned char *buf, const unsigned char *dst, u16 type, size_t n, unsigned char fill = 'x')
{
    memcpy(buf, dst, 6);
    memcpy(buf + 6, SRC_MAC, 6);
    buf[12] = (unsigned char)(type >> 8);
    buf[13] = (unsigned char)type;
    memset(buf + 14, fill, n);
    return 14 + n;
}

// Readable within `ms` milliseconds.
inline bool readable(int fd, int ms = 5000)
{
    struct pollfd p = {fd, POLLIN, 0};
    return sys(__NR_poll, L(&p), 1, ms) == 1 && (p.revents & POLLIN);
}

inline long ifreq_ioctl(unsigned long cmd, struct ifreq *ifr)
{
    int fd = inet_socket(SOCK_DGRAM, 0);
    long r = sys(__NR_ioctl, fd, (long)cmd, L(ifr));
    sys_close(fd);
    return r;
}

// A device's index by name, or -1.
inline int ifindex_of(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    size_t n = strlen(name);
    if (n >= sizeof(ifr.ifr_name))
        return -1;
    memcpy(ifr.ifr_name, name, n);
    if (ifreq_ioctl(SIOCGIFINDEX, &ifr))
        return -1;
    return ifr.ifr_ifindex;
}

// CLOCK_MONOTONIC in milliseconds.
inline long now_ms()
{
    struct timespec ts;
    sys(__NR_clock_gettime, 1, L(&ts));
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

inline long set_lo_flag(bool up)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "lo", 3);
    if (ifreq_ioctl(SIOCGIFFLAGS, &ifr))
        return -1;
    ifr.ifr_flags = (short)(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    return ifreq_ioctl(SIOCSIFFLAGS, &ifr);
}

inline long set_lo_mtu(int mtu)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "lo", 3);
    ifr.ifr_mtu = mtu;
    return ifreq_ioctl(SIOCSIFMTU, &ifr);
}

// lo's promiscuity count as the routing netlink reports it.
inline long lo_promiscuity()
{
    int fd = open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    struct ifinfomsg ifm;
    memset(&ifm, 0, sizeof(ifm));
    ifm.ifi_index = LO;
    request r;
    r.start(RTM_GETLINK, 0, &ifm, sizeof(ifm), 77);
    long got = -1;
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len && recv_raw(fd, rbuf, sizeof(rbuf)) > 0) {
        const struct nlmsghdr *h = (const struct nlmsghdr *)rbuf;
        if (h->nlmsg_type == RTM_NEWLINK)
            for_each_attr(h, sizeof(struct ifinfomsg), [&](int type, const unsigned char *p, int len) {
                if (type == IFLA_PROMISCUITY && len == 4)
                    memcpy(&got, p, 4);
            });
    }
    sys_close(fd);
    return got;
}

inline long inode_of(int fd)
{
    struct stat64 st;
    if (sys(__NR_fstat64, fd, L(&st)))
        return -1;
    return (long)st.st_ino;
}

inline void *unmapped()
{
    void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    sys_munmap(p, 4096);
    return p;
}

} // namespace packet_client
