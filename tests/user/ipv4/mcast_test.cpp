// IPv4 multicast from user space on lo, through raw sockets: group
// membership decides delivery (join, source block, drop), /proc/net/igmp
// and mcfilter list the device groups and sources, and a multicast
// routing daemon's raw IGMP socket claims the table, declares vifs and
// forwarding entries that /proc/net/ip_mr_vif and ip_mr_cache show.  The
// daemon is asked about flows without an entry (upcalls on its socket),
// route queries wait for it over rtnetlink, and PIM registers come in
// through the register vif.  Policy rules of family 128 choose the table
// a flow uses.
#include "runtime/ulib.h"
#include "rtnl_client.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fib_rules.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/mroute.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/unistd.h>

namespace {

using inet_client::lo_up;
using inet_client::snmp_ip;
using rtnl_client::bind_groups;
using rtnl_client::dump;
using rtnl_client::for_each_attr;
using rtnl_client::list_rules;
using rtnl_client::rule_seen;
using rtnl_client::request;
using rtnl_client::send_and_ack;
using rtnl_client::send_raw;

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

// ---- a routing daemon and its upcalls

constexpr unsigned int SRC_FAR = 0x0A090909; // 10.9.9.9: a source beyond the register vif
constexpr int REG_VIF = 1;

long now_ms()
{
    struct timespec ts = {};
    sys(__NR_clock_gettime, 1 /* monotonic */, L(&ts));
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int ifindex_of(const char *name)
{
    long fd = raw_socket(IPPROTO_ICMP);
    struct ifreq ifr = {};
    memcpy(ifr.ifr_ifrn.ifrn_name, name, strlen(name));
    long r = sys(__NR_ioctl, fd, SIOCGIFINDEX, L(&ifr));
    sys_close((int)fd);
    return r == 0 ? ifr.ifr_ifru.ifru_ivalue : -1;
}

long add_vif(long fd, int vifi, int flags, int ifindex)
{
    struct vifctl vc = {};
    vc.vifc_vifi = (vifi_t)vifi;
    vc.vifc_flags = (unsigned char)flags;
    vc.vifc_threshold = 1;
    vc.vifc_lcl_ifindex = ifindex;
    return setopt(fd, MRT_ADD_VIF, &vc, sizeof(vc));
}

// A daemon with vif 0 on lo and, when asked, the register vif as vif 1.
long start_daemon(bool with_register)
{
    long fd = raw_socket(IPPROTO_IGMP);
    if (fd < 0 || setint(fd, MRT_INIT, 1) != 0 || add_vif(fd, 0, VIFF_USE_IFINDEX, 1) != 0)
        return -1;
    if (with_register && add_vif(fd, REG_VIF, VIFF_REGISTER, 0) != 0)
        return -1;
    return fd;
}

long add_mfc(long fd, unsigned int src, unsigned int grp, int parent, int oif, int ttl, int opt = MRT_ADD_MFC)
{
    struct mfcctl mc = {};
    mc.mfcc_origin = be(src);
    mc.mfcc_mcastgrp = be(grp);
    mc.mfcc_parent = (vifi_t)parent;
    for (int i = 0; i < MAXVIFS; i++)
        mc.mfcc_ttls[i] = 255;
    if (oif >= 0)
        mc.mfcc_ttls[oif] = (unsigned char)ttl;
    return setopt(fd, opt, &mc, sizeof(mc));
}

// A sender on lo from 127.0.0.1 whose datagrams reach lo once (no
// multicast loop copy) and may be forwarded (TTL 8).
long mc_sender()
{
    long fd = raw_socket(PROTO_TEST);
    if (fd < 0)
        return -1;
    struct ip_mreqn out = {};
    out.imr_ifindex = 1;
    struct sockaddr_in self = {};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = be(LOOPBACK);
    if (setopt(fd, IP_MULTICAST_IF, &out, sizeof(out)) || setint(fd, IP_MULTICAST_TTL, 8) ||
        setint(fd, IP_MULTICAST_LOOP, 0) || sc(SYS_BIND, fd, L(&self), sizeof(self)))
        return -1;
    return fd;
}

long send_to(long fd, unsigned int grp, const void *msg, unsigned int len)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = be(grp);
    return sc(SYS_SENDTO, fd, L(msg), (long)len, 0, L(&to), sizeof(to));
}

struct upcall {
    struct igmpmsg m;
    unsigned char body[200]; // what follows the message header
    long len;
};

// The next upcall on the daemon's socket (real IGMP it also receives has a
// non-zero protocol byte and is passed over), waiting up to wait_ms.
// Upcalls for missing entries of group `stale` are passed over too.
bool next_upcall(long fd, upcall &u, long wait_ms = 20000, unsigned int stale = 0)
{
    long until = now_ms() + wait_ms;
    for (;;) {
        unsigned char buf[sizeof(upcall)];
        long n = sc(SYS_RECV, fd, L(buf), sizeof(buf), MSG_DONTWAIT);
        const struct igmpmsg *m = (const struct igmpmsg *)buf;
        if (n >= (long)sizeof(*m) && m->im_mbz == 0 &&
            !(stale && m->im_msgtype == IGMPMSG_NOCACHE && m->im_dst == be(stale))) {
            memcpy(&u.m, buf, sizeof(u.m));
            memcpy(u.body, buf + sizeof(u.m), (size_t)n - sizeof(u.m));
            u.len = n;
            return true;
        }
        if (n >= 0)
            continue;
        if (now_ms() > until)
            return false;
        sleep_ms(10);
    }
}

bool no_upcall_pending(long fd, unsigned int stale = 0)
{
    upcall u;
    return !next_upcall(fd, u, 0, stale);
}

bool is_upcall(const upcall &u, int type, int vif, unsigned int src, unsigned int grp)
{
    return u.m.im_msgtype == type && u.m.im_mbz == 0 && u.m.im_vif == vif && u.m.im_src == be(src) &&
           u.m.im_dst == be(grp);
}

// How many lines of a /proc file contain needle.
int count_lines_with(const char *path, const char *needle)
{
    static char text[8192];
    if (read_file(path, text, sizeof(text)) < 0)
        return -1;
    int n = 0;
    for (char *line = text; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        char saved = *end;
        *end = 0;
        if (contains(line, needle))
            n++;
        *end = saved;
        line = saved ? end + 1 : end;
    }
    return n;
}

// A flow without an entry: its packets wait (four at most) while the daemon
// is asked once; the entry the daemon installs sends the waiting packets
// on, here up to it whole through the register vif.
int miss_upcall_then_entry_replays_queue()
{
    CHECK(lo_up());
    long daemon = start_daemon(true);
    CHECK(daemon >= 0);
    CHECK(add_vif(daemon, 2, VIFF_REGISTER, 0) == -EADDRINUSE);
    long tx = mc_sender(), rx = raw_socket(PROTO_TEST);
    CHECK(tx >= 0 && rx >= 0);
    // A member on lo sees every arrival first: when it holds them all,
    // each has reached the unresolved queue or been refused there (bar
    // one per processor still between the two).
    constexpr unsigned int G = 0xEF010401;
    struct ip_mreqn mr = {};
    mr.imr_multiaddr.s_addr = be(G);
    mr.imr_ifindex = 1;
    CHECK(setopt(rx, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);

    const char msg[16] = "waiting packet";
    constexpr int SENT = 8;
    for (int i = 0; i < SENT; i++)
        CHECK(send_to(tx, G, msg, sizeof(msg)) == (long)sizeof(msg));
    int got = 0;
    for (long until = now_ms() + 20000; got < SENT && now_ms() < until;) {
        if (received(rx, msg, sizeof(msg)))
            got++;
        else
            sleep_ms(10);
    }
    CHECK(got == SENT);

    upcall u;
    CHECK(next_upcall(daemon, u));
    CHECK(is_upcall(u, IGMPMSG_NOCACHE, 0, LOOPBACK, G));
    // the copied header keeps the packet's own length field out: the
    // upcall's total length is the message's (20 + 8)
    CHECK(u.len == 28);
    CHECK(((const unsigned char *)&u.m)[2] == 0 && ((const unsigned char *)&u.m)[3] == 28);
    CHECK(u.body[0] == IGMPMSG_NOCACHE); // the IGMP header's type
    CHECK(no_upcall_pending(daemon));
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "010401EF 0100007F -1         0        0        0") == 1);

    // the entry (lo in, register vif out) forwards the four queued packets
    CHECK(add_mfc(daemon, LOOPBACK, G, 0, REG_VIF, 1) == 0);
    // A packet that was still on its way when the entry came may have
    // found no entry and asked again: such late questions are passed over.
    for (int i = 0; i < 4; i++) {
        upcall w;
        CHECK(next_upcall(daemon, w, 0, G));
        CHECK(w.m.im_msgtype == IGMPMSG_WHOLEPKT && w.m.im_vif == REG_VIF && w.m.im_mbz == 0);
        // the whole packet follows a copy of its header: 20 + 20 + 16
        CHECK(w.len == 56);
        CHECK(w.body[9] == PROTO_TEST && memcmp(w.body + 20, msg, sizeof(msg)) == 0);
        CHECK(w.m.im_dst == be(G) && w.m.im_src == be(LOOPBACK));
    }
    CHECK(no_upcall_pending(daemon, G));

    struct sioc_sg_req sg = {be(LOOPBACK), be(G), 0, 0, 0};
    CHECK(sys(__NR_ioctl, daemon, SIOCGETSGCNT, L(&sg)) == 0);
    CHECK(sg.pktcnt == 4 && sg.bytecnt == 4 * 36 && sg.wrong_if == 0);
    struct sioc_vif_req vr = {};
    vr.vifi = REG_VIF;
    CHECK(sys(__NR_ioctl, daemon, SIOCGETVIFCNT, L(&vr)) == 0);
    CHECK(vr.ocount == 4 && vr.obytes == 4 * 36 && vr.icount == 0);
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "010401EF 0100007F 0          4      144        0  1:1  ") == 1);
    CHECK(count_lines_with("/proc/net/ip_mr_vif", " 0 lo              144       4         0       0 00008 00000001 00000000") == 1);
    CHECK(count_lines_with("/proc/net/ip_mr_vif", " 1 pimreg            0       0       144       4 00004 00000000 00000000") == 1);

    // from now on the flow is forwarded as it comes, if its TTL exceeds
    // the vif's threshold
    CHECK(send_to(tx, G, msg, sizeof(msg)) == (long)sizeof(msg));
    CHECK(next_upcall(daemon, u, 20000, G));
    CHECK(u.m.im_msgtype == IGMPMSG_WHOLEPKT && u.m.im_vif == REG_VIF);
    CHECK(setint(tx, IP_MULTICAST_TTL, 1) == 0);
    CHECK(send_to(tx, G, msg, sizeof(msg)) == (long)sizeof(msg));
    for (long until = now_ms() + 20000; sg.pktcnt < 6 && now_ms() < until; sleep_ms(10))
        CHECK(sys(__NR_ioctl, daemon, SIOCGETSGCNT, L(&sg)) == 0);
    CHECK(sg.pktcnt == 6);
    CHECK(no_upcall_pending(daemon, G));

    sys_close((int)daemon);
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "010401EF") == 0);
    CHECK(count_lines_with("/proc/net/ip_mr_vif", "pimreg") == 0);
    sys_close((int)tx);
    sys_close((int)rx);
    return 0;
}

// What the host itself sends out of the register device goes up to the
// daemon whole, marked with the register vif.
int register_device_hands_packets_to_daemon()
{
    CHECK(lo_up());
    long daemon = start_daemon(true);
    long tx = raw_socket(PROTO_TEST);
    CHECK(daemon >= 0 && tx >= 0);
    int reg_index = ifindex_of("pimreg");
    CHECK(reg_index > 1);
    struct ip_mreqn out = {};
    out.imr_ifindex = reg_index;
    CHECK(setopt(tx, IP_MULTICAST_IF, &out, sizeof(out)) == 0);
    CHECK(setint(tx, IP_MULTICAST_LOOP, 0) == 0);
    constexpr unsigned int G = 0xEF010501;
    const char msg[12] = "to pimreg";
    CHECK(send_to(tx, G, msg, sizeof(msg)) == (long)sizeof(msg));
    upcall u;
    CHECK(next_upcall(daemon, u));
    CHECK(u.m.im_msgtype == IGMPMSG_WHOLEPKT && u.m.im_vif == REG_VIF && u.m.im_dst == be(G));
    CHECK(u.len == 20 + 20 + (long)sizeof(msg));
    CHECK(u.body[9] == PROTO_TEST && memcmp(u.body + 20, msg, sizeof(msg)) == 0);
    CHECK(no_upcall_pending(daemon));
    sys_close((int)daemon);
    sys_close((int)tx);
    return 0;
}

// Run as another user (no capabilities left) on the daemon's table: every
// option but init needs the daemon's own socket.
int options_of_another_user(void *arg)
{
    long fd = (long)arg;
    if (sys(__NR_setuid, 1000) != 0)
        return 90;
    struct vifctl vc = {};
    vc.vifc_vifi = 3;
    vc.vifc_flags = VIFF_USE_IFINDEX;
    vc.vifc_lcl_ifindex = 1;
    struct mfcctl mc = {};
    int one = 1;
    const struct {
        int opt;
        const void *val;
        unsigned int len;
    } refused[] = {
        {MRT_DONE, nullptr, 0},          {MRT_ADD_VIF, &vc, sizeof(vc)},     {MRT_DEL_VIF, &vc, sizeof(vc)},
        {MRT_ADD_MFC, &mc, sizeof(mc)},  {MRT_DEL_MFC, &mc, sizeof(mc)},     {MRT_VERSION, &one, 4},
        {MRT_ASSERT, &one, 4},           {MRT_PIM, &one, 4},                 {MRT_TABLE, &one, 4},
        {MRT_ADD_MFC_PROXY, &mc, sizeof(mc)}, {MRT_DEL_MFC_PROXY, &mc, sizeof(mc)},
    };
    for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
        if (setopt(fd, refused[i].opt, refused[i].val, refused[i].len) != -EACCES)
            return 100 + (int)i;
    if (setint(fd, MRT_INIT, 1) != -EADDRINUSE)
        return 91;
    return 0;
}

// Vifs and entries made by another privileged socket are static: they
// outlive the daemon, whose own go with it.
int static_part_outlives_daemon()
{
    CHECK(lo_up());
    long daemon = start_daemon(false);
    long admin = raw_socket(IPPROTO_IGMP);
    CHECK(daemon >= 0 && admin >= 0);
    CHECK(exited_with(in_child(options_of_another_user, (void *)admin), 0));

    CHECK(add_vif(admin, 2, VIFF_USE_IFINDEX, 1) == 0);
    CHECK(add_mfc(admin, LOOPBACK, 0xEF010902, 2, 0, 1) == 0);
    CHECK(add_mfc(daemon, LOOPBACK, 0xEF010903, 0, 2, 1) == 0);
    CHECK(count_lines_with("/proc/net/ip_mr_vif", " 2 lo                0       0         0       0 08008 00000001 00000000") == 1);
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "020901EF 0100007F 2  ") == 1);
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "030901EF 0100007F 0  ") == 1);

    sys_close((int)daemon);
    CHECK(count_lines_with("/proc/net/ip_mr_vif", " 0 lo ") == 0);
    CHECK(count_lines_with("/proc/net/ip_mr_vif", " 2 lo ") == 1);
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "020901EF") == 1);
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "030901EF") == 0);
    // without a daemon the privileged socket still manages the table
    struct vifctl vc = {};
    vc.vifc_vifi = 2;
    CHECK(setopt(admin, MRT_DEL_VIF, &vc, sizeof(vc)) == 0);
    CHECK(setopt(admin, MRT_DEL_VIF, &vc, sizeof(vc)) == -EADDRNOTAVAIL);
    CHECK(add_mfc(admin, LOOPBACK, 0xEF010902, 2, 0, 1, MRT_DEL_MFC_PROXY) == 0);
    CHECK(count_lines_with("/proc/net/ip_mr_vif", " lo ") == 0);
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "020901EF") == 0);
    sys_close((int)admin);
    return 0;
}

// ---- route queries over rtnetlink

long nl_socket(unsigned int groups = 0)
{
    long fd = sc(SYS_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0)
        return fd;
    if (bind_groups((int)fd, groups) < 0)
        return -1;
    return fd;
}

// Asks for the route of (src, grp) arriving on lo.
bool ask_route(long fd, unsigned int src, unsigned int grp, unsigned int seq)
{
    struct rtmsg rtm = {};
    rtm.rtm_family = AF_INET;
    request r;
    r.start(RTM_GETROUTE, 0, &rtm, sizeof(rtm), seq);
    r.put_u32(RTA_DST, be(grp));
    r.put_u32(RTA_SRC, be(src));
    r.put_u32(RTA_IIF, 1);
    return send_raw((int)fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len;
}

alignas(4) unsigned char nlbuf[8192];

// The next message on a netlink socket, waiting up to wait_ms; its length.
long nl_reply(long fd, long wait_ms)
{
    long until = now_ms() + wait_ms;
    for (;;) {
        long n = sc(SYS_RECV, fd, L(nlbuf), sizeof(nlbuf), MSG_DONTWAIT);
        if (n != -EAGAIN || now_ms() > until)
            return n;
        sleep_ms(10);
    }
}

// What a multicast route answer says.
struct mroute_answer {
    int family, type, protocol, table, dst_len, src_len;
    unsigned int src, dst, table_attr;
    unsigned int iif;
    int nexthops;
    struct rtnexthop nh;
    bool stats;
    u64 packets;
};

bool parse_answer(const struct nlmsghdr *nlh, mroute_answer &a)
{
    memset(&a, 0, sizeof(a));
    if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE)
        return false;
    const struct rtmsg *rtm = (const struct rtmsg *)NLMSG_DATA(nlh);
    a.family = rtm->rtm_family;
    a.type = rtm->rtm_type;
    a.protocol = rtm->rtm_protocol;
    a.table = rtm->rtm_table;
    a.dst_len = rtm->rtm_dst_len;
    a.src_len = rtm->rtm_src_len;
    for_each_attr(nlh, sizeof(*rtm), [&](int type, const unsigned char *data, int dlen) {
        if (type == RTA_IIF && dlen == 4) {
            memcpy(&a.iif, data, 4);
        } else if (type == RTA_SRC && dlen == 4) {
            memcpy(&a.src, data, 4);
        } else if (type == RTA_DST && dlen == 4) {
            memcpy(&a.dst, data, 4);
        } else if (type == RTA_TABLE && dlen == 4) {
            memcpy(&a.table_attr, data, 4);
        } else if (type == RTA_MULTIPATH) {
            for (const struct rtnexthop *nh = (const struct rtnexthop *)data; RTNH_OK(nh, dlen);
                 dlen -= RTNH_ALIGN(nh->rtnh_len), nh = RTNH_NEXT(nh)) {
                memcpy(&a.nh, nh, sizeof(a.nh));
                a.nexthops++;
            }
        } else if (type == RTA_MFC_STATS && dlen == (int)sizeof(struct rta_mfc_stats)) {
            struct rta_mfc_stats st;
            memcpy(&st, data, sizeof(st));
            a.stats = true;
            a.packets = st.mfcs_packets;
        }
    });
    return true;
}

// A query about a flow without an entry waits for the daemon: asked
// through an upcall, answered when the entry comes.  A resolved flow is
// answered at once.
int route_query_waits_for_resolution()
{
    CHECK(lo_up());
    long daemon = start_daemon(true);
    long nl = nl_socket();
    CHECK(daemon >= 0 && nl >= 0);
    int reg_index = ifindex_of("pimreg");
    CHECK(reg_index > 1);
    constexpr unsigned int S = 0x0A070708, G = 0xEF010701;

    CHECK(ask_route(nl, S, G, 41));
    upcall u;
    CHECK(next_upcall(daemon, u));
    CHECK(is_upcall(u, IGMPMSG_NOCACHE, 0, S, G));
    // the query's stand-in header hands the daemon nothing but addresses
    CHECK(u.m.unused2 == 0);
    CHECK(nl_reply(nl, 0) == -EAGAIN);
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "010701EF 0807070A -1 ") == 1);

    CHECK(add_mfc(daemon, S, G, 0, REG_VIF, 3) == 0);
    long n = nl_reply(nl, 20000);
    CHECK(n > (long)NLMSG_HDRLEN);
    const struct nlmsghdr *nlh = (const struct nlmsghdr *)nlbuf;
    CHECK(nlh->nlmsg_seq == 41 && (long)nlh->nlmsg_len <= n);
    mroute_answer a;
    CHECK(parse_answer(nlh, a));
    CHECK(a.type == RTN_MULTICAST && a.iif == 1 && a.stats && a.packets == 0);
    CHECK(a.nexthops == 1 && a.nh.rtnh_hops == 3 && a.nh.rtnh_ifindex == reg_index && a.nh.rtnh_flags == 0);
    CHECK(nl_reply(nl, 0) == -EAGAIN);

    // resolved: answered straight away, without asking the daemon
    CHECK(ask_route(nl, S, G, 42));
    n = nl_reply(nl, 20000);
    CHECK(n > (long)NLMSG_HDRLEN && nlh->nlmsg_seq == 42);
    CHECK(parse_answer(nlh, a));
    CHECK(a.type == RTN_MULTICAST && a.iif == 1 && a.nexthops == 1 && a.nh.rtnh_ifindex == reg_index);
    CHECK(no_upcall_pending(daemon));

    sys_close((int)daemon);
    sys_close((int)nl);
    return 0;
}

// Multicast routes as rtnetlink lists them (family 128): changes told to
// the multicast route group, entries dumped, resolved and unresolved.
int mroute_messages_and_dump()
{
    CHECK(lo_up());
    long daemon = start_daemon(true);
    long watch = nl_socket(1u << (RTNLGRP_IPV4_MROUTE - 1)), nl = nl_socket();
    long tx = mc_sender();
    CHECK(daemon >= 0 && watch >= 0 && nl >= 0 && tx >= 0);
    int reg_index = ifindex_of("pimreg");
    constexpr unsigned int G = 0xEF010B01, U = 0xEF010B02;

    CHECK(add_mfc(daemon, LOOPBACK, G, 0, REG_VIF, 2) == 0);
    CHECK(nl_reply(watch, 20000) > 0);
    const struct nlmsghdr *nlh = (const struct nlmsghdr *)nlbuf;
    mroute_answer a;
    CHECK(parse_answer(nlh, a) && nlh->nlmsg_type == RTM_NEWROUTE);
    CHECK(a.family == 128 && a.type == RTN_MULTICAST && a.protocol == 17 && a.table == 253);
    CHECK(a.dst_len == 32 && a.src_len == 32 && a.table_attr == 253);
    CHECK(a.src == be(LOOPBACK) && a.dst == be(G) && a.iif == 1);
    CHECK(a.nexthops == 1 && a.nh.rtnh_hops == 2 && a.nh.rtnh_ifindex == reg_index && a.stats);

    // an unresolved flow is told of too, without route attributes
    const char msg[] = "unresolved";
    CHECK(send_to(tx, U, msg, sizeof(msg)) == (long)sizeof(msg));
    CHECK(nl_reply(watch, 20000) > 0);
    CHECK(parse_answer(nlh, a) && nlh->nlmsg_type == RTM_NEWROUTE);
    CHECK(a.family == 128 && a.dst == be(U) && a.src == be(LOOPBACK) && a.iif == 0 && !a.stats);

    // the dump holds both, each once
    alignas(4) unsigned char req[64] = {};
    struct nlmsghdr *q = (struct nlmsghdr *)req;
    q->nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    q->nlmsg_type = RTM_GETROUTE;
    q->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    q->nlmsg_seq = 5;
    ((struct rtmsg *)NLMSG_DATA(q))->rtm_family = 128;
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    CHECK(sc(SYS_SENDTO, nl, L(req), (long)q->nlmsg_len, 0, L(&to), sizeof(to)) == (long)q->nlmsg_len);
    int resolved = 0, unresolved = 0;
    bool done = false;
    while (!done) {
        long n = nl_reply(nl, 20000);
        CHECK(n > 0);
        for (const struct nlmsghdr *h = (const struct nlmsghdr *)nlbuf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            CHECK(h->nlmsg_seq == 5);
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            CHECK(parse_answer(h, a) && (h->nlmsg_flags & NLM_F_MULTI));
            CHECK(a.family == 128 && a.table_attr == 253);
            if (a.dst == be(G) && a.src == be(LOOPBACK) && a.iif == 1 && a.nexthops == 1)
                resolved++;
            else if (a.dst == be(U) && a.src == be(LOOPBACK) && a.iif == 0)
                unresolved++;
        }
    }
    CHECK(resolved == 1 && unresolved == 1);

    CHECK(add_mfc(daemon, LOOPBACK, G, 0, REG_VIF, 2, MRT_DEL_MFC) == 0);
    CHECK(nl_reply(watch, 20000) > 0);
    CHECK(parse_answer(nlh, a) && nlh->nlmsg_type == RTM_DELROUTE);
    CHECK(a.family == 128 && a.dst == be(G));
    sys_close((int)daemon);
    sys_close((int)watch);
    sys_close((int)nl);
    sys_close((int)tx);
    return 0;
}

// Ten unresolved flows at most; each lives ten seconds, and a query held
// on one is then answered with -ETIMEDOUT.
int unresolved_entries_are_limited_and_expire()
{
    CHECK(lo_up());
    long daemon = start_daemon(false);
    long nl = nl_socket(), tx = mc_sender();
    CHECK(daemon >= 0 && nl >= 0 && tx >= 0);
    long start = now_ms();
    constexpr unsigned int S = 0x0A070709, Q = 0xEF010664;
    CHECK(ask_route(nl, S, Q, 77));
    upcall u;
    CHECK(next_upcall(daemon, u));
    CHECK(is_upcall(u, IGMPMSG_NOCACHE, 0, S, Q));

    // ten more flows: nine take the free places, the tenth is refused
    const char msg[] = "flow";
    for (unsigned int i = 0; i < 10; i++)
        CHECK(send_to(tx, 0xEF010600 + i, msg, sizeof(msg)) == (long)sizeof(msg));
    unsigned int seen = 0;
    for (int i = 0; i < 9; i++) {
        CHECK(next_upcall(daemon, u));
        unsigned int grp = __builtin_bswap32(u.m.im_dst);
        CHECK(u.m.im_msgtype == IGMPMSG_NOCACHE && u.m.im_src == be(LOOPBACK));
        CHECK(grp >= 0xEF010600 && grp < 0xEF01060A);
        CHECK(!(seen & (1u << (grp & 15))));
        seen |= 1u << (grp & 15);
    }
    // Unless the host was so slow that the first entries are already
    // gone, the tenth flow found no place.
    if (now_ms() - start < 8000) {
        CHECK(no_upcall_pending(daemon));
        CHECK(count_lines_with("/proc/net/ip_mr_cache", " -1         0        0        0") == 10);
    }

    // the query is answered with the expiry, and every entry has gone
    long n = nl_reply(nl, 40000);
    CHECK(n >= (long)NLMSG_LENGTH(sizeof(struct nlmsgerr)));
    const struct nlmsghdr *nlh = (const struct nlmsghdr *)nlbuf;
    CHECK(nlh->nlmsg_type == NLMSG_ERROR && nlh->nlmsg_seq == 77);
    CHECK(nlh->nlmsg_len == NLMSG_LENGTH(sizeof(struct nlmsgerr)));
    CHECK(((const struct nlmsgerr *)NLMSG_DATA(nlh))->error == -ETIMEDOUT);
    CHECK(now_ms() - start >= 9000);
    long until = now_ms() + 20000;
    while (count_lines_with("/proc/net/ip_mr_cache", " -1 ") != 0 && now_ms() < until)
        sleep_ms(50);
    CHECK(count_lines_with("/proc/net/ip_mr_cache", " -1 ") == 0);
    // the places are free again
    CHECK(send_to(tx, 0xEF01060B, msg, sizeof(msg)) == (long)sizeof(msg));
    CHECK(next_upcall(daemon, u));
    CHECK(is_upcall(u, IGMPMSG_NOCACHE, 0, LOOPBACK, 0xEF01060B));

    sys_close((int)daemon);
    sys_close((int)nl);
    sys_close((int)tx);
    return 0;
}

// ---- PIM registers

unsigned short ones_sum(const unsigned char *p, unsigned int len)
{
    u32 sum = 0;
    for (unsigned int i = 0; i + 1 < len; i += 2)
        sum += (u32)(p[i] << 8 | p[i + 1]);
    if (len & 1)
        sum += (u32)p[len - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (unsigned short)~sum;
}

void put_sum(unsigned char *at, unsigned short sum)
{
    at[0] = (unsigned char)(sum >> 8);
    at[1] = (unsigned char)sum;
}

// The packet a far router wraps: an IPv4 header (src -> grp, protocol 253)
// and its payload, `len` bytes at p (28 unless told).
void inner_packet(unsigned char *p, unsigned int src, unsigned int grp, unsigned int len = 28, bool df = false)
{
    memset(p, 0, len);
    p[0] = 0x45;
    p[2] = (unsigned char)(len >> 8);
    p[3] = (unsigned char)len;
    if (df)
        p[6] = 0x40;
    p[8] = 8; // TTL
    p[9] = PROTO_TEST;
    unsigned int s = be(src), g = be(grp);
    memcpy(p + 12, &s, 4);
    memcpy(p + 16, &g, 4);
    put_sum(p + 10, ones_sum(p, 20));
    memcpy(p + 20, "register", 8);
}

enum pim_variant { PIM_GOOD, PIM_WHOLE_SUM, PIM_BAD_SUM, PIM_NULL, PIM_TYPE, PIM_UNICAST, PIM_SHORT };

// A version 2 register message for (src, grp): 8 + 28 bytes (8 + 19 short).
unsigned int pim_register(unsigned char *p, unsigned int src, unsigned int grp, pim_variant v)
{
    memset(p, 0, 8);
    p[0] = v == PIM_TYPE ? 0x20 : 0x21;
    if (v == PIM_NULL)
        p[4] = 0x40;
    inner_packet(p + 8, src, v == PIM_UNICAST ? LOOPBACK : grp);
    unsigned int len = v == PIM_SHORT ? 8 + 19 : 8 + 28;
    put_sum(p + 2, ones_sum(p, v == PIM_WHOLE_SUM ? len : 8));
    if (v == PIM_BAD_SUM)
        p[2] ^= 0x10;
    return len;
}

// A version 1 register: an IGMP header (type 0x14, code 1, group field
// 0x10000000) and the packet, summed whole as IGMP is.
unsigned int pim_v1_register(unsigned char *p, unsigned int src, unsigned int grp)
{
    memset(p, 0, 8);
    p[0] = 0x14;
    p[1] = 1;
    p[4] = 0x10;
    inner_packet(p + 8, src, grp);
    put_sum(p + 2, ones_sum(p, 36));
    return 36;
}

long send_local(long fd, const unsigned char *p, unsigned int len)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = be(LOOPBACK);
    return sc(SYS_SENDTO, fd, L(p), (long)len, 0, L(&to), sizeof(to));
}

// Registers are unwrapped onto the register device and routed from the
// register vif: a flow without an entry asks the daemon (vif 1); one whose
// entry expects it elsewhere reports the wrong interface, once per 3 s.
int pim_registers_arrive_on_register_vif()
{
    CHECK(lo_up());
    long daemon = start_daemon(true);
    long pim = raw_socket(IPPROTO_PIM), igmp = raw_socket(IPPROTO_IGMP);
    CHECK(daemon >= 0 && pim >= 0 && igmp >= 0);
    unsigned char p[64];
    upcall u;

    // refused registers first, then one that is taken: only its flow
    // reaches the daemon
    const pim_variant refused[] = {PIM_BAD_SUM, PIM_NULL, PIM_TYPE, PIM_UNICAST, PIM_SHORT};
    for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
        unsigned int len = pim_register(p, SRC_FAR, 0xEF010810 + i, refused[i]);
        CHECK(send_local(pim, p, len) == (long)len);
    }
    const pim_variant taken[] = {PIM_GOOD, PIM_WHOLE_SUM};
    for (unsigned int i = 0; i < 2; i++) {
        unsigned int len = pim_register(p, SRC_FAR, 0xEF010801 + i, taken[i]);
        CHECK(send_local(pim, p, len) == (long)len);
        CHECK(next_upcall(daemon, u));
        CHECK(is_upcall(u, IGMPMSG_NOCACHE, REG_VIF, SRC_FAR, 0xEF010801 + i));
    }
    CHECK(no_upcall_pending(daemon));
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "0801EF 0909090A -1 ") == 2);

    // version 1 (inside IGMP) only while PIM mode is on
    CHECK(setint(daemon, MRT_PIM, 1) == 0);
    int v = 0, vlen = sizeof(v);
    CHECK(sc(SYS_GETSOCKOPT, daemon, SOL_IP, MRT_ASSERT, L(&v), L(&vlen)) == 0 && v == 1);
    unsigned int len = pim_v1_register(p, SRC_FAR, 0xEF010803);
    CHECK(send_local(igmp, p, len) == (long)len);
    CHECK(next_upcall(daemon, u));
    CHECK(is_upcall(u, IGMPMSG_NOCACHE, REG_VIF, SRC_FAR, 0xEF010803));
    CHECK(setint(daemon, MRT_PIM, 0) == 0);
    len = pim_v1_register(p, SRC_FAR, 0xEF010804);
    CHECK(send_local(igmp, p, len) == (long)len);
    // version 2 does not depend on the mode: it comes through behind
    len = pim_register(p, SRC_FAR, 0xEF010805, PIM_GOOD);
    CHECK(send_local(pim, p, len) == (long)len);
    CHECK(next_upcall(daemon, u));
    CHECK(is_upcall(u, IGMPMSG_NOCACHE, REG_VIF, SRC_FAR, 0xEF010805));
    CHECK(no_upcall_pending(daemon));
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "040801EF") == 0);

    // the entry expects the flow on lo: arrivals from the register vif are
    // counted as wrong, and with asserts on the daemon hears of the first
    constexpr unsigned int G = 0xEF010806;
    CHECK(add_mfc(daemon, SRC_FAR, G, 0, REG_VIF, 1) == 0);
    CHECK(setint(daemon, MRT_ASSERT, 1) == 0);
    long start = now_ms();
    for (int i = 0; i < 2; i++) {
        len = pim_register(p, SRC_FAR, G, PIM_GOOD);
        CHECK(send_local(pim, p, len) == (long)len);
    }
    struct sioc_sg_req sg = {be(SRC_FAR), be(G), 0, 0, 0};
    for (long until = now_ms() + 20000; sg.wrong_if < 2 && now_ms() < until; sleep_ms(10))
        CHECK(sys(__NR_ioctl, daemon, SIOCGETSGCNT, L(&sg)) == 0);
    CHECK(sg.wrong_if == 2 && sg.pktcnt == 2);
    CHECK(next_upcall(daemon, u));
    CHECK(is_upcall(u, IGMPMSG_WRONGVIF, REG_VIF, SRC_FAR, G));
    if (now_ms() - start < 2500)
        CHECK(no_upcall_pending(daemon));
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "060801EF 0909090A 0          2       56        2  1:1  ") == 1);

    sys_close((int)daemon);
    sys_close((int)pim);
    sys_close((int)igmp);
    return 0;
}

long lo_mtu(int mtu)
{
    long fd = raw_socket(IPPROTO_ICMP);
    struct ifreq ifr = {};
    memcpy(ifr.ifr_ifrn.ifrn_name, "lo", 2);
    long r = sys(__NR_ioctl, fd, SIOCGIFMTU, L(&ifr));
    long old = r == 0 ? ifr.ifr_ifru.ifru_mtu : r;
    if (r == 0 && mtu > 0) {
        ifr.ifr_ifru.ifru_mtu = mtu;
        r = sys(__NR_ioctl, fd, SIOCSIFMTU, L(&ifr));
        if (r != 0)
            old = r;
    }
    sys_close((int)fd);
    return old;
}

unsigned char big[2048];

// A packet forwarded onto a vif whose MTU it exceeds is dropped when it
// may not be fragmented, and counted as a fragmentation failure; one that
// fits goes out.
int df_packet_above_vif_mtu_is_dropped()
{
    CHECK(lo_up());
    long daemon = start_daemon(true);
    long pim = raw_socket(IPPROTO_PIM);
    CHECK(daemon >= 0 && pim >= 0);
    // the register itself may be fragmented on its way in
    CHECK(setint(pim, IP_MTU_DISCOVER, IP_PMTUDISC_DONT) == 0);
    constexpr unsigned int G = 0xEF010A01;
    CHECK(add_mfc(daemon, SRC_FAR, G, REG_VIF, 0, 1) == 0);
    long old_mtu = lo_mtu(1500);
    CHECK(old_mtu > 0);
    long fails = snmp_ip("FragFails");
    CHECK(fails >= 0);

    struct sioc_sg_req sg = {be(SRC_FAR), be(G), 0, 0, 0};
    const unsigned int sizes[] = {1600, 1000};
    for (unsigned int i = 0; i < 2; i++) {
        memset(big, 0, 8);
        big[0] = 0x21;
        inner_packet(big + 8, SRC_FAR, G, sizes[i], true);
        put_sum(big + 2, ones_sum(big, 8));
        CHECK(send_local(pim, big, 8 + sizes[i]) == (long)(8 + sizes[i]));
        for (long until = now_ms() + 20000; sg.pktcnt < i + 1 && now_ms() < until; sleep_ms(10))
            CHECK(sys(__NR_ioctl, daemon, SIOCGETSGCNT, L(&sg)) == 0);
        // (the copy sent out of lo comes back to lo, where it is counted
        // and left: this host sent it)
        CHECK(sg.pktcnt >= i + 1 && sg.wrong_if == 0);
    }
    struct sioc_vif_req vr = {};
    vr.vifi = 0;
    CHECK(sys(__NR_ioctl, daemon, SIOCGETVIFCNT, L(&vr)) == 0);
    CHECK(vr.ocount == 1 && vr.obytes == 1000);
    vr.vifi = REG_VIF;
    CHECK(sys(__NR_ioctl, daemon, SIOCGETVIFCNT, L(&vr)) == 0);
    CHECK(vr.icount == 2 && vr.ibytes == 2600);
    CHECK(snmp_ip("FragFails") == fails + 1);

    CHECK(lo_mtu((int)old_mtu) == 1500);
    sys_close((int)daemon);
    sys_close((int)pim);
    return 0;
}


// ---- policy rules of the multicast family

unsigned int rule_seq = 500;

// Adds (or, with RTM_DELRULE, deletes) a family-128 rule at `priority`
// with the given action and table, selecting flows by input or output
// device name and by mark when given.
int mrule(long nl, int type, unsigned int priority, int action, unsigned int table = 0,
          const char *iif = nullptr, const char *oif = nullptr, unsigned int mark = 0)
{
    struct fib_rule_hdr frh = {};
    frh.family = RTNL_FAMILY_IPMR;
    frh.action = (unsigned char)action;
    request r;
    r.start(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0, &frh, sizeof(frh), ++rule_seq);
    r.put_u32(FRA_PRIORITY, priority);
    if (table)
        r.put_u32(FRA_TABLE, table);
    if (iif)
        r.put_str(FRA_IIFNAME, iif);
    if (oif)
        r.put_str(FRA_OIFNAME, oif);
    if (mark) {
        r.put_u32(FRA_FWMARK, mark);
        r.put_u32(FRA_FWMASK, 0xFFFFFFFF);
    }
    return send_and_ack((int)nl, r);
}

// Rules pick the table of each flow: a namespace starts with one rule to
// table 253; a rule can steer flows by their input device (received
// packets) or output device (what the host sends out of a register
// device) to a table a daemon claimed with MRT_TABLE; a rule naming a
// missing table passes the flow on, and unreachable and prohibit rules
// refuse it with their errors.
int rules_choose_the_table()
{
    CHECK(lo_up());
    constexpr unsigned int T = 100;
    long nl = nl_socket();
    long daemon = raw_socket(IPPROTO_IGMP);
    CHECK(nl >= 0 && daemon >= 0);
    CHECK(setint(daemon, MRT_TABLE, (int)T) == 0);
    CHECK(setint(daemon, MRT_INIT, 1) == 0);
    CHECK(add_vif(daemon, 0, VIFF_USE_IFINDEX, 1) == 0);
    CHECK(add_vif(daemon, REG_VIF, VIFF_REGISTER, 0) == 0);
    int reg_index = ifindex_of("pimreg100");
    CHECK(reg_index > 1);

    rule_seen rules[8];
    CHECK(list_rules((int)nl, ++rule_seq, rules, 8, RTNL_FAMILY_IPMR) == 1);
    CHECK(rules[0].priority == 32767 && rules[0].table == 253 && rules[0].frh.action == FR_ACT_TO_TBL &&
          rules[0].frh.family == RTNL_FAMILY_IPMR);

    // What the host sends out of pimreg100 goes to the daemon of the
    // table the rules give for it; the register device hands it over as
    // the send is made.
    long tx = raw_socket(PROTO_TEST);
    CHECK(tx >= 0);
    struct ip_mreqn out = {};
    out.imr_ifindex = reg_index;
    CHECK(setopt(tx, IP_MULTICAST_IF, &out, sizeof(out)) == 0);
    CHECK(setint(tx, IP_MULTICAST_LOOP, 0) == 0);
    const char msg[12] = "rule test";
    constexpr unsigned int G = 0xEF010C01;
    CHECK(send_to(tx, G, msg, sizeof(msg)) == (long)sizeof(msg));
    CHECK(no_upcall_pending(daemon)); // table 253 has neither register vif nor daemon
    CHECK(mrule(nl, RTM_NEWRULE, 200, FR_ACT_TO_TBL, T, nullptr, "pimreg100") == 0);
    CHECK(mrule(nl, RTM_NEWRULE, 150, FR_ACT_TO_TBL, 300) == 0); // no table 300: next rule
    upcall u;
    CHECK(send_to(tx, G, msg, sizeof(msg)) == (long)sizeof(msg));
    CHECK(next_upcall(daemon, u));
    CHECK(u.m.im_msgtype == IGMPMSG_WHOLEPKT && u.m.im_vif == REG_VIF && u.m.im_dst == be(G));
    CHECK(no_upcall_pending(daemon));

    // marked flows meet the refusing rules first
    CHECK(mrule(nl, RTM_NEWRULE, 100, FR_ACT_PROHIBIT, 0, nullptr, nullptr, 7) == 0);
    CHECK(mrule(nl, RTM_NEWRULE, 101, FR_ACT_UNREACHABLE, 0, nullptr, nullptr, 8) == 0);
    CHECK(mrule(nl, RTM_NEWRULE, 102, FR_ACT_BLACKHOLE, 0, nullptr, nullptr, 9) == 0);
    const struct {
        int mark;
        long result;
    } marks[] = {{7, -EACCES}, {8, -ENETUNREACH}, {9, -EINVAL}, {10, (long)sizeof(msg)}};
    for (const auto &m : marks) {
        CHECK(sc(SYS_SETSOCKOPT, tx, SOL_SOCKET, SO_MARK, L(&m.mark), sizeof(m.mark)) == 0);
        CHECK(send_to(tx, G, msg, sizeof(msg)) == m.result);
        if (m.result > 0) {
            CHECK(next_upcall(daemon, u));
            CHECK(u.m.im_msgtype == IGMPMSG_WHOLEPKT && u.m.im_dst == be(G));
        }
        CHECK(no_upcall_pending(daemon));
    }
    CHECK(list_rules((int)nl, ++rule_seq, rules, 8, RTNL_FAMILY_IPMR) == 6);
    const unsigned int order[6] = {100, 101, 102, 150, 200, 32767};
    for (int i = 0; i < 6; i++)
        CHECK(rules[i].priority == order[i] && rules[i].frh.family == RTNL_FAMILY_IPMR && rules[i].frh.dst_len == 0 &&
              rules[i].frh.src_len == 0 && rules[i].frh.tos == 0);
    CHECK(rules[0].frh.action == FR_ACT_PROHIBIT && rules[3].table == 300 && rules[4].table == T);

    // Received packets: a flow arriving on lo finds no vif in table 253
    // and is dropped unasked (a member on lo still gets it, once the table
    // was chosen); with a rule for lo it reaches table 100's daemon.
    long mc = mc_sender(), rx = raw_socket(PROTO_TEST);
    CHECK(mc >= 0 && rx >= 0);
    constexpr unsigned int G1 = 0xEF010C02, G2 = 0xEF010C03;
    const unsigned int groups[] = {G1, G2};
    for (unsigned int g : groups) {
        struct ip_mreqn mr = {};
        mr.imr_multiaddr.s_addr = be(g);
        mr.imr_ifindex = 1;
        CHECK(setopt(rx, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);
    }
    CHECK(send_to(mc, G1, msg, sizeof(msg)) == (long)sizeof(msg));
    bool got = false;
    for (long until = now_ms() + 20000; !got && now_ms() < until; sleep_ms(10))
        got = received(rx, msg, sizeof(msg));
    CHECK(got);
    CHECK(mrule(nl, RTM_NEWRULE, 120, FR_ACT_TO_TBL, T, "lo") == 0);
    CHECK(send_to(mc, G2, msg, sizeof(msg)) == (long)sizeof(msg));
    CHECK(next_upcall(daemon, u));
    CHECK(is_upcall(u, IGMPMSG_NOCACHE, 0, LOOPBACK, G2));
    CHECK(no_upcall_pending(daemon));
    CHECK(count_lines_with("/proc/net/ip_mr_cache", "020C01EF") == 0); // /proc shows table 253

    const unsigned int added[] = {100, 101, 102, 120, 150, 200};
    for (unsigned int prio : added)
        CHECK(mrule(nl, RTM_DELRULE, prio, 0) == 0);
    CHECK(list_rules((int)nl, ++rule_seq, rules, 8, RTNL_FAMILY_IPMR) == 1);
    sys_close((int)daemon);
    sys_close((int)tx);
    sys_close((int)mc);
    sys_close((int)rx);
    sys_close((int)nl);
    return 0;
}

} // namespace

CASES({"membership_decides_delivery_on_lo", membership_decides_delivery_on_lo},
      {"membership_limit_is_twenty", membership_limit_is_twenty},
      {"mrt_init_vifs_and_entries", mrt_init_vifs_and_entries},
      {"miss_upcall_then_entry_replays_queue", miss_upcall_then_entry_replays_queue},
      {"register_device_hands_packets_to_daemon", register_device_hands_packets_to_daemon},
      {"static_part_outlives_daemon", static_part_outlives_daemon},
      {"route_query_waits_for_resolution", route_query_waits_for_resolution},
      {"mroute_messages_and_dump", mroute_messages_and_dump},
      {"unresolved_entries_are_limited_and_expire", unresolved_entries_are_limited_and_expire},
      {"pim_registers_arrive_on_register_vif", pim_registers_arrive_on_register_vif},
      {"df_packet_above_vif_mtu_is_dropped", df_packet_above_vif_mtu_is_dropped},
      {"rules_choose_the_table", rules_choose_the_table})
