// IPv4 multicast from user space on lo, through raw sockets: group
// membership decides delivery (join, source block, drop), /proc/net/igmp
// and mcfilter list the device groups and sources, and a multicast
// routing daemon's raw IGMP socket claims the table, declares vifs and
// forwarding entries that /proc/net/ip_mr_vif and ip_mr_cache show.
#include "../runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/mroute.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/unistd.h>

namespace {

long sc(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return sys(__NR_socketcall, call, L(args));
}

constexpr int PROTO_TEST = 253; // experimentation: no handler of its own
constexpr unsigned int GROUP = 0xEF010203; // 239.1.2.3
constexpr unsigned int LOOPBACK = 0x7F000001;

unsigned int be(unsigned int host) { return __builtin_bswap32(host); }

long raw_socket(int proto) { return sc(SYS_SOCKET, AF_INET, SOCK_RAW, proto); }

long setopt(long fd, int opt, const void *v, unsigned int len)
{
    return sc(SYS_SETSOCKOPT, fd, SOL_IP, opt, L(v), (long)len);
}

long setint(long fd, int opt, int v) { return setopt(fd, opt, &v, sizeof(v)); }

// lo up: the test archive has no boot program to do it.
bool lo_up()
{
    long fd = raw_socket(IPPROTO_ICMP);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    for (unsigned i = 0; i < sizeof(ifr); i++)
        ((char *)&ifr)[i] = 0;
    ifr.ifr_ifrn.ifrn_name[0] = 'l';
    ifr.ifr_ifrn.ifrn_name[1] = 'o';
    long r = sys(__NR_ioctl, fd, SIOCGIFFLAGS, L(&ifr));
    if (r == 0) {
        ifr.ifr_ifru.ifru_flags |= IFF_UP;
        r = sys(__NR_ioctl, fd, SIOCSIFFLAGS, L(&ifr));
    }
    sys_close((int)fd);
    return r == 0;
}

long send_group(long fd, const char *msg, unsigned int len)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = be(GROUP);
    return sc(SYS_SENDTO, fd, L(msg), (long)len, 0, L(&to), sizeof(to));
}

// Whether fd holds a datagram whose payload (after the IPv4 header) is msg.
bool received(long fd, const char *msg, unsigned int len)
{
    char buf[256];
    long n = sc(SYS_RECV, fd, L(buf), sizeof(buf), MSG_DONTWAIT);
    if (n < (long)(20 + len))
        return false;
    unsigned int ihl = (buf[0] & 15) * 4;
    for (unsigned int i = 0; i < len; i++)
        if (buf[ihl + i] != msg[i])
            return false;
    return true;
}

bool contains(const char *hay, const char *needle)
{
    for (; *hay; hay++) {
        const char *h = hay, *n = needle;
        while (*n && *h == *n)
            h++, n++;
        if (!*n)
            return true;
    }
    return false;
}

int membership_decides_delivery_on_lo()
{
    CHECK(lo_up());
    long rx = raw_socket(PROTO_TEST), tx = raw_socket(PROTO_TEST);
    CHECK(rx >= 0 && tx >= 0);
    struct ip_mreqn mr = {};
    mr.imr_multiaddr.s_addr = be(GROUP);
    mr.imr_ifindex = 1;
    struct ip_mreqn out = {};
    out.imr_ifindex = 1;
    CHECK(setopt(tx, IP_MULTICAST_IF, &out, sizeof(out)) == 0);
    // lo's only address has host scope, which a multicast route does not
    // choose as its source: the sender names it, so a filter can name it.
    struct sockaddr_in self = {};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = be(LOOPBACK);
    CHECK(sc(SYS_BIND, tx, L(&self), sizeof(self)) == 0);
    const char msg[] = "group datagram";

    // not joined: nothing arrives
    CHECK(send_group(tx, msg, sizeof(msg)) == (long)sizeof(msg));
    CHECK(!received(rx, msg, sizeof(msg)));

    CHECK(setopt(rx, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);
    CHECK(setopt(rx, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == -EADDRINUSE);
    CHECK(send_group(tx, msg, sizeof(msg)) == (long)sizeof(msg));
    CHECK(received(rx, msg, sizeof(msg)));
    // One copy only, the multicast loop's.
    CHECK(!received(rx, msg, sizeof(msg)));

    char text[2048];
    CHECK(read_file("/proc/net/igmp", text, sizeof(text)) > 0);
    CHECK(contains(text, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"));
    CHECK(contains(text, "lo"));
    CHECK(contains(text, "030201EF"));
    CHECK(contains(text, "010000E0"));

    // blocking the sender's source stops delivery and shows in mcfilter
    struct ip_mreq_source ms = {be(GROUP), be(LOOPBACK), be(LOOPBACK)};
    CHECK(setopt(rx, IP_BLOCK_SOURCE, &ms, sizeof(ms)) == 0);
    CHECK(setopt(rx, IP_BLOCK_SOURCE, &ms, sizeof(ms)) == -EADDRNOTAVAIL);
    CHECK(send_group(tx, msg, sizeof(msg)) == (long)sizeof(msg));
    CHECK(!received(rx, msg, sizeof(msg)));
    CHECK(read_file("/proc/net/mcfilter", text, sizeof(text)) > 0);
    CHECK(contains(text, "Idx Device        MCA        SRC    INC    EXC\n"));
    CHECK(contains(text, "0xef010203 0x7f000001      0      1"));
    CHECK(setopt(rx, IP_UNBLOCK_SOURCE, &ms, sizeof(ms)) == 0);
    CHECK(send_group(tx, msg, sizeof(msg)) == (long)sizeof(msg));
    CHECK(received(rx, msg, sizeof(msg)));

    // dropped: nothing arrives, and the group is gone from lo
    CHECK(setopt(rx, IP_DROP_MEMBERSHIP, &mr, sizeof(mr)) == 0);
    CHECK(setopt(rx, IP_DROP_MEMBERSHIP, &mr, sizeof(mr)) == -EADDRNOTAVAIL);
    CHECK(send_group(tx, msg, sizeof(msg)) == (long)sizeof(msg));
    CHECK(!received(rx, msg, sizeof(msg)));
    CHECK(read_file("/proc/net/igmp", text, sizeof(text)) > 0);
    CHECK(!contains(text, "030201EF"));

    // not a group: -EINVAL; an unknown device: -ENODEV
    mr.imr_multiaddr.s_addr = be(LOOPBACK);
    CHECK(setopt(rx, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == -EINVAL);
    mr.imr_multiaddr.s_addr = be(GROUP);
    mr.imr_ifindex = 77;
    CHECK(setopt(rx, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == -ENODEV);
    sys_close((int)rx);
    sys_close((int)tx);
    return 0;
}

// Twenty memberships per socket, the twenty-first refused.
int membership_limit_is_twenty()
{
    CHECK(lo_up());
    long fd = raw_socket(PROTO_TEST);
    CHECK(fd >= 0);
    struct ip_mreqn mr = {};
    mr.imr_ifindex = 1;
    for (unsigned int i = 0; i < 20; i++) {
        mr.imr_multiaddr.s_addr = be(0xEF050000 + i);
        CHECK(setopt(fd, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);
    }
    mr.imr_multiaddr.s_addr = be(0xEF050000 + 20);
    CHECK(setopt(fd, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == -ENOBUFS);
    sys_close((int)fd);
    // closing the socket left every group
    char text[4096];
    CHECK(read_file("/proc/net/igmp", text, sizeof(text)) > 0);
    CHECK(!contains(text, "000005EF"));
    return 0;
}

int mrt_init_vifs_and_entries()
{
    CHECK(lo_up());
    long daemon = raw_socket(IPPROTO_IGMP), other = raw_socket(IPPROTO_IGMP);
    long notigmp = raw_socket(PROTO_TEST);
    CHECK(daemon >= 0 && other >= 0 && notigmp >= 0);
    CHECK(setint(notigmp, MRT_INIT, 1) == -EOPNOTSUPP);
    CHECK(setopt(daemon, MRT_INIT, "ab", 2) == -EINVAL);
    CHECK(setint(daemon, MRT_INIT, 1) == 0);
    CHECK(setint(other, MRT_INIT, 1) == -EADDRINUSE);

    int v = 0, len = sizeof(v);
    CHECK(sc(SYS_GETSOCKOPT, daemon, SOL_IP, MRT_VERSION, L(&v), L(&len)) == 0);
    CHECK(v == 0x0305 && len == 4);
    CHECK(setint(daemon, MRT_VERSION, 1) == -ENOPROTOOPT);

    struct vifctl vc = {};
    vc.vifc_vifi = 0;
    vc.vifc_flags = VIFF_USE_IFINDEX;
    vc.vifc_threshold = 1;
    vc.vifc_lcl_ifindex = 1;
    CHECK(setopt(daemon, MRT_ADD_VIF, &vc, sizeof(vc) - 1) == -EINVAL);
    CHECK(setopt(daemon, MRT_ADD_VIF, &vc, sizeof(vc)) == 0);
    CHECK(setopt(daemon, MRT_ADD_VIF, &vc, sizeof(vc)) == -EADDRINUSE);
    vc.vifc_vifi = 32;
    CHECK(setopt(daemon, MRT_ADD_VIF, &vc, sizeof(vc)) == -ENFILE);
    vc.vifc_vifi = 1;
    vc.vifc_flags = VIFF_TUNNEL; // no tunnel driver: no device
    CHECK(setopt(daemon, MRT_ADD_VIF, &vc, sizeof(vc)) == -ENOBUFS);

    char text[2048];
    CHECK(read_file("/proc/net/ip_mr_vif", text, sizeof(text)) > 0);
    CHECK(contains(text, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n"));
    CHECK(contains(text, " 0 lo  "));
    // the local field shares its place with the interface index (1)
    CHECK(contains(text, "00008 00000001 00000000"));

    struct mfcctl mc = {};
    mc.mfcc_origin = be(LOOPBACK);
    mc.mfcc_mcastgrp = be(0xEF010204);
    mc.mfcc_parent = 0;
    for (int i = 0; i < 32; i++)
        mc.mfcc_ttls[i] = 255;
    mc.mfcc_ttls[0] = 2;
    CHECK(setopt(daemon, MRT_ADD_MFC, &mc, sizeof(mc)) == 0);
    CHECK(read_file("/proc/net/ip_mr_cache", text, sizeof(text)) > 0);
    CHECK(contains(text, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n"));
    CHECK(contains(text, "040201EF 0100007F 0  "));
    CHECK(contains(text, "  0:2  "));
    struct sioc_sg_req sg = {be(LOOPBACK), be(0xEF010204), 9, 9, 9};
    CHECK(sys(__NR_ioctl, daemon, SIOCGETSGCNT, L(&sg)) == 0);
    CHECK(sg.pktcnt == 0 && sg.bytecnt == 0 && sg.wrong_if == 0);
    struct sioc_vif_req vr = {};
    vr.vifi = 5;
    CHECK(sys(__NR_ioctl, daemon, SIOCGETVIFCNT, L(&vr)) == -EINVAL);

    mc.mfcc_parent = 32;
    CHECK(setopt(daemon, MRT_ADD_MFC, &mc, sizeof(mc)) == -ENFILE);
    mc.mfcc_parent = 0;
    CHECK(setopt(daemon, MRT_DEL_MFC, &mc, sizeof(mc)) == 0);
    CHECK(setopt(daemon, MRT_DEL_MFC, &mc, sizeof(mc)) == -ENOENT);

    // the daemon going takes its vifs with it; another may then claim the table
    sys_close((int)daemon);
    CHECK(read_file("/proc/net/ip_mr_vif", text, sizeof(text)) > 0);
    CHECK(!contains(text, " lo "));
    CHECK(setint(other, MRT_INIT, 1) == 0);
    CHECK(setopt(other, MRT_DONE, nullptr, 0) == 0);
    sys_close((int)other);
    sys_close((int)notigmp);
    return 0;
}

} // namespace

CASES({"membership_decides_delivery_on_lo", membership_decides_delivery_on_lo},
      {"membership_limit_is_twenty", membership_limit_is_twenty},
      {"mrt_init_vifs_and_entries", mrt_init_vifs_and_entries})
