// The level-41 socket options, the control messages of sendmsg, the
// error queue and the path-MTU notice, driven through the calls a
// program's socket makes, on kernel raw sockets; and the listener choice
// of IPv6 connection sockets (specific address, bound interface,
// reuse-port groups) on the two-device fixture.  Values travel through
// kernel buffers with the user-copy limit lifted.
#include <tovix/errno.h>
#include <tovix/flow.h>
#include <tovix/inet6_hashtables.h>
#include <tovix/inet_hashtables.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_sock.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/scm.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/errqueue.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/socket.h>

#include "ip6_fixture.h"

namespace {

struct kern_sock {
    struct socket *s = nullptr;
    ~kern_sock()
    {
        if (s)
            sock_release(s);
    }
    struct sock *sk() const { return s->sk; }
};

// Kernel buffers stand in for a program's for the duration.
struct kernel_copies {
    mm_segment_t old;
    kernel_copies() : old(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_copies() { set_fs(old); }
};

int setopt(struct sock *sk, int name, const void *val, unsigned int len)
{
    kernel_copies k;
    return ipv6_setsockopt(sk, SOL_IPV6, name, (char *)const_cast<void *>(val), len);
}

int setint(struct sock *sk, int name, int v) { return setopt(sk, name, &v, sizeof(v)); }

// The option's value, with `*len` in and out.
int getopt(struct sock *sk, int name, void *val, int *len)
{
    kernel_copies k;
    return ipv6_getsockopt(sk, SOL_IPV6, name, static_cast<char *>(val), len);
}

int getint(struct sock *sk, int name, int *v)
{
    int len = sizeof(*v);
    *v = 0x5a5a5a5a;
    return getopt(sk, name, v, &len);
}

constexpr int KEEP = 0x7fffffff; // "the get is not checked"

struct int_case {
    const char *what;
    int name;
    int value;
    int set_err;
    int got; // after the set (successful or not)
};

// One fresh ICMPv6 raw socket per row.
const int_case int_cases[] = {
    {"hop limit 255", IPV6_UNICAST_HOPS, 255, 0, 255},
    {"hop limit 256", IPV6_UNICAST_HOPS, 256, -EINVAL, 64},
    {"hop limit -2", IPV6_UNICAST_HOPS, -2, -EINVAL, 64},
    // No route is cached: the namespace's default answers for -1.
    {"hop limit -1", IPV6_UNICAST_HOPS, -1, 0, 64},
    {"multicast hops -1 stored as 1", IPV6_MULTICAST_HOPS, -1, 0, 1},
    {"multicast hops 256", IPV6_MULTICAST_HOPS, 256, -EINVAL, 1},
    {"multicast loop 0", IPV6_MULTICAST_LOOP, 0, 0, 0},
    {"multicast loop 2", IPV6_MULTICAST_LOOP, 2, -EINVAL, 1},
    {"multicast interface lo", IPV6_MULTICAST_IF, 1, 0, 1},
    {"multicast interface absent", IPV6_MULTICAST_IF, 9999, -ENODEV, 0},
    {"pmtu mode 5", IPV6_MTU_DISCOVER, 5, 0, 5},
    {"pmtu mode 6", IPV6_MTU_DISCOVER, 6, -EINVAL, 1},
    {"pmtu mode -1", IPV6_MTU_DISCOVER, -1, -EINVAL, 1},
    {"mtu 1279", IPV6_MTU, 1279, -EINVAL, KEEP},
    {"mtu 1280", IPV6_MTU, 1280, 0, KEEP},
    {"mtu 0", IPV6_MTU, 0, 0, KEEP},
    {"raw sockets hold a port: v6only", IPV6_V6ONLY, 1, -EINVAL, 0},
    {"traffic class -1 stored as 0", IPV6_TCLASS, -1, 0, 0},
    {"traffic class 256", IPV6_TCLASS, 256, -EINVAL, 0},
    {"traffic class 0xb8", IPV6_TCLASS, 0xb8, 0, 0xb8},
    {"min hop count 255", IPV6_MINHOPCOUNT, 255, 0, 255},
    {"min hop count 256", IPV6_MINHOPCOUNT, 256, -EINVAL, 0},
    {"receive packet info", IPV6_RECVPKTINFO, 7, 0, 1},
    {"old-style receive routing header", IPV6_2292RTHDR, 1, 0, 1},
    {"receive original destination", IPV6_RECVORIGDSTADDR, 1, 0, 1},
    {"send flow information", IPV6_FLOWINFO_SEND, 1, 0, 1},
    {"extended errors", IPV6_RECVERR, 1, 0, 1},
    {"source preferences public and temporary", IPV6_ADDR_PREFERENCES, 0x3, -EINVAL, 0x100 | 0x400},
    {"source preferences home and care-of", IPV6_ADDR_PREFERENCES, 0x404, -EINVAL, 0x100 | 0x400},
    {"source preferences cga and non-cga", IPV6_ADDR_PREFERENCES, 0x808, -EINVAL, 0x100 | 0x400},
    {"source preferences temporary", IPV6_ADDR_PREFERENCES, 0x1, 0, 0x1 | 0x400},
    {"unknown option 7", 7, 1, -ENOPROTOOPT, KEEP},
    {"unknown option 77", 77, 1, -ENOPROTOOPT, KEEP},
    {"ipsec policy no key manager compiles", IPV6_IPSEC_POLICY, 0, -EINVAL, KEEP},
    {"conversion of a raw socket", IPV6_ADDRFORM, AF_INET, -ENOPROTOOPT, KEEP},
    {"conversion to family 3", IPV6_ADDRFORM, 3, -EINVAL, KEEP},
};

void integer_options(ktest *t)
{
    for (const int_case &c : int_cases) {
        kern_sock s;
        REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s.s) == 0);
        const int err = setint(s.sk(), c.name, c.value);
        if (err != c.set_err)
            ktest_fail(t, __FILE__, __LINE__, "%s: set gave %d, not %d", c.what, err, c.set_err);
        if (c.got == KEEP)
            continue;
        int v;
        const int gerr = getint(s.sk(), c.name, &v);
        if (gerr != 0 || v != c.got)
            ktest_fail(t, __FILE__, __LINE__, "%s: get gave %d with %d, not %d", c.what, gerr, v, c.got);
    }

    // Preferences combine: public, then care-of, leaves both.
    kern_sock s;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s.s) == 0);
    KT_EXPECT_EQ(t, setint(s.sk(), IPV6_ADDR_PREFERENCES, 0x2), 0);
    KT_EXPECT_EQ(t, setint(s.sk(), IPV6_ADDR_PREFERENCES, 0x4), 0);
    int v;
    KT_EXPECT_EQ(t, getint(s.sk(), IPV6_ADDR_PREFERENCES, &v), 0);
    KT_EXPECT_EQ(t, v, 0x6);
    // Without a route there is no MTU to report.
    KT_EXPECT_EQ(t, getint(s.sk(), IPV6_MTU, &v), -ENOTCONN);
    struct ip6_mtuinfo mi;
    int len = sizeof(mi);
    KT_EXPECT_EQ(t, getopt(s.sk(), IPV6_PATHMTU, &mi, &len), -ENOTCONN);
    len = sizeof(mi) - 1;
    KT_EXPECT_EQ(t, getopt(s.sk(), IPV6_PATHMTU, &mi, &len), -EINVAL);
}

void option_lengths(ktest *t)
{
    kern_sock s;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s.s) == 0);
    struct sock *sk = s.sk();
    KT_EXPECT_EQ(t, setint(sk, IPV6_UNICAST_HOPS, 0x1234 & 0xff), 0);

    // Short values of integer options are refused; the don't-fragment
    // option reads a short value as 0.
    const int one = 1;
    KT_EXPECT_EQ(t, setopt(sk, IPV6_UNICAST_HOPS, &one, 3), -EINVAL);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_RECVPKTINFO, &one, 0), -EINVAL);
    KT_EXPECT_EQ(t, setint(sk, IPV6_DONTFRAG, 1), 0);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_DONTFRAG, &one, 2), 0);
    int v;
    KT_EXPECT_EQ(t, getint(sk, IPV6_DONTFRAG, &v), 0);
    KT_EXPECT_EQ(t, v, 0);

    // Reads: at most 4 bytes, fewer when asked; a negative length reads 4.
    const struct {
        int len_in;
        int len_out;
    } reads[] = {{2, 2}, {8, 4}, {4, 4}, {-1, 4}, {0, 0}};
    for (const auto &r : reads) {
        unsigned char buf[8];
        memset(buf, 0xee, sizeof(buf));
        int len = r.len_in;
        KT_EXPECT_EQ(t, getopt(sk, IPV6_UNICAST_HOPS, buf, &len), 0);
        KT_EXPECT_EQ(t, len, r.len_out);
        KT_EXPECT_EQ(t, buf[0], r.len_out ? 0x34 : 0xee);
        KT_EXPECT_EQ(t, buf[r.len_out], 0xee);
    }

    // The unicast interface: exactly 4 bytes, network order.
    const __be32 lo = htonl(1);
    const __be32 absent = htonl(9999);
    u8 eight[8] = {};
    memcpy(eight, &lo, 4);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_UNICAST_IF, eight, 8), -EINVAL);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_UNICAST_IF, &absent, 4), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_UNICAST_IF, &lo, 4), 0);
    KT_EXPECT_EQ(t, inet6_sk(sk)->ucast_oif, 1);
    KT_EXPECT_EQ(t, getint(sk, IPV6_UNICAST_IF, &v), 0);
    KT_EXPECT_EQ(t, (__be32)v, lo);

    // Options with no get, and a multicast-routing option of a non-daemon.
    KT_EXPECT_EQ(t, getint(sk, IPV6_PKTINFO, &v), -ENOPROTOOPT);
    KT_EXPECT_EQ(t, getint(sk, IPV6_ADD_MEMBERSHIP, &v), -ENOPROTOOPT);
    KT_EXPECT_EQ(t, getint(sk, IPV6_2292PKTOPTIONS, &v), -ENOPROTOOPT);
    // Other levels.
    {
        kernel_copies k;
        KT_EXPECT_EQ(t, ipv6_setsockopt(sk, SOL_IP, 1, (char *)&one, 4), -ENOPROTOOPT);
        KT_EXPECT_EQ(t, ipv6_setsockopt(sk, 6, 1, (char *)&one, 4), -ENOPROTOOPT);
    }
}

// A type-2 routing header with one segment: 24 bytes.
struct rt2_bytes {
    u8 b[24];
    explicit rt2_bytes(u8 type, u8 hdrlen, u8 segs)
    {
        memset(b, 0, sizeof(b));
        b[1] = hdrlen;
        b[2] = type;
        b[3] = segs;
    }
};

void sticky_headers(ktest *t)
{
    kern_sock s;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s.s) == 0);
    struct sock *sk = s.sk();
    const rt2_bytes type0(0, 2, 1), type2(2, 2, 1), two_segs(2, 2, 2);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_RTHDR, type0.b, 24), -EINVAL);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_RTHDR, two_segs.b, 24), -EINVAL);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_RTHDR, type2.b, 4), -EINVAL);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_RTHDR, nullptr, 24), -EINVAL);
    KT_EXPECT(t, inet6_sk(sk)->opt == nullptr);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_RTHDR, type2.b, 24), 0);
    REQUIRE(t, inet6_sk(sk)->opt != nullptr);
    KT_EXPECT_EQ(t, inet6_sk(sk)->opt->opt_nflen, 24);

    u8 back[32];
    int len = sizeof(back);
    KT_EXPECT_EQ(t, getopt(sk, IPV6_RTHDR, back, &len), 0);
    KT_EXPECT_EQ(t, len, 24);
    KT_EXPECT_EQ(t, back[2], 2);
    len = 10;
    KT_EXPECT_EQ(t, getopt(sk, IPV6_RTHDR, back, &len), 0);
    KT_EXPECT_EQ(t, len, 10);
    len = sizeof(back);
    KT_EXPECT_EQ(t, getopt(sk, IPV6_HOPOPTS, back, &len), 0);
    KT_EXPECT_EQ(t, len, 0);

    // A destination-options header beside it; length 0 takes one away.
    u8 dst[8] = {IPPROTO_NONE, 0, 1, 4, 0, 0, 0, 0}; // PadN over 6 bytes
    KT_EXPECT_EQ(t, setopt(sk, IPV6_DSTOPTS, dst, 8), 0);
    KT_EXPECT_EQ(t, inet6_sk(sk)->opt->opt_flen, 8);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_RTHDR, nullptr, 0), 0);
    REQUIRE(t, inet6_sk(sk)->opt != nullptr);
    KT_EXPECT(t, inet6_sk(sk)->opt->srcrt == nullptr);
    KT_EXPECT_EQ(t, inet6_sk(sk)->opt->opt_flen, 8);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_DSTOPTS, nullptr, 0), 0);
    KT_EXPECT(t, inet6_sk(sk)->opt == nullptr);

    // Sticky packet info: 20 bytes at least.
    struct in6_pktinfo pi;
    memset(&pi, 0, sizeof(pi));
    pi.ipi6_ifindex = 1;
    KT_EXPECT_EQ(t, setopt(sk, IPV6_PKTINFO, &pi, sizeof(pi) - 1), -EINVAL);
    KT_EXPECT_EQ(t, setopt(sk, IPV6_PKTINFO, &pi, sizeof(pi)), 0);
    KT_EXPECT_EQ(t, inet6_sk(sk)->sticky_pktinfo.ipi6_ifindex, 1);
}

void router_alert(ktest *t)
{
    kern_sock icmp, raw;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &icmp.s) == 0);
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_RAW, &raw.s) == 0);
    KT_EXPECT_EQ(t, setint(icmp.sk(), IPV6_ROUTER_ALERT, 0), -ENOPROTOOPT);
    KT_EXPECT_EQ(t, setint(raw.sk(), IPV6_ROUTER_ALERT, -1), -ENOBUFS);
    KT_EXPECT_EQ(t, setint(raw.sk(), IPV6_ROUTER_ALERT, 0), 0);
    KT_EXPECT_EQ(t, setint(raw.sk(), IPV6_ROUTER_ALERT, 0), -EADDRINUSE);
    KT_EXPECT_EQ(t, setint(raw.sk(), IPV6_ROUTER_ALERT, -1), 0);
    KT_EXPECT_EQ(t, setint(raw.sk(), IPV6_ROUTER_ALERT, -1), -ENOBUFS);
}

// ---- control messages of sendmsg

struct cmsg_buf {
    u8 b[256] __attribute__((aligned(8)));
    size_t used = 0;
    cmsg_buf() { memset(b, 0, sizeof(b)); }
    // Appends a message whose length field says `len` (0: the natural one).
    void add(int level, int type, const void *data, size_t n, size_t len = 0)
    {
        auto *c = reinterpret_cast<struct cmsghdr *>(b + used);
        c->cmsg_level = level;
        c->cmsg_type = type;
        c->cmsg_len = len ? len : CMSG_LEN(n);
        memcpy(CMSG_DATA(c), data, n);
        used += CMSG_SPACE(n);
    }
    void add_int(int type, int v, size_t len = 0) { add(SOL_IPV6, type, &v, sizeof(v), len); }
};

struct send_result {
    int err;
    struct flowi6 fl6;
    struct ipv6_txoptions opt;
    int hlimit, tclass, dontfrag;
};

send_result send_ctl(struct sock *sk, cmsg_buf &c, size_t controllen = 0)
{
    send_result r;
    memset(&r, 0, sizeof(r));
    r.hlimit = r.tclass = r.dontfrag = -7;
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_control = c.b;
    msg.msg_controllen = controllen ? controllen : c.used;
    r.err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &r.fl6, &r.opt, &r.hlimit, &r.tclass, &r.dontfrag);
    return r;
}

void send_control_messages(ktest *t)
{
    kern_sock s;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s.s) == 0);
    struct sock *sk = s.sk();

    struct ctl_case {
        const char *what;
        int type;
        int value;
        size_t len; // 0: CMSG_LEN(4)
        int err;
    };
    const ctl_case ints[] = {
        {"hop limit -1", IPV6_HOPLIMIT, -1, 0, 0},
        {"hop limit 255", IPV6_HOPLIMIT, 255, 0, 0},
        {"hop limit 256", IPV6_HOPLIMIT, 256, 0, -EINVAL},
        {"old hop limit -2", IPV6_2292HOPLIMIT, -2, 0, -EINVAL},
        {"hop limit, long message", IPV6_HOPLIMIT, 1, CMSG_LEN(4) + 1, -EINVAL},
        {"traffic class 255", IPV6_TCLASS, 255, 0, 0},
        {"traffic class 256", IPV6_TCLASS, 256, 0, -EINVAL},
        {"don't fragment 1", IPV6_DONTFRAG, 1, 0, 0},
        {"don't fragment 2", IPV6_DONTFRAG, 2, 0, -EINVAL},
        {"unknown type 99", 99, 0, 0, -EINVAL},
        {"receive-only type", IPV6_RECVPKTINFO, 1, 0, -EINVAL},
        {"flow information, short", IPV6_FLOWINFO, 0, CMSG_LEN(3), -EINVAL},
    };
    for (const ctl_case &c : ints) {
        cmsg_buf b;
        b.add_int(c.type, c.value, c.len);
        const send_result r = send_ctl(sk, b);
        if (r.err != c.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", c.what, r.err, c.err);
    }

    // Values land where they belong; other levels are skipped.
    {
        cmsg_buf b;
        b.add_int(IPV6_HOPLIMIT, 9);
        b.add(SOL_IP, 1, "x", 1);
        b.add_int(IPV6_TCLASS, 0x20);
        b.add_int(IPV6_DONTFRAG, 1);
        const __be32 info = htonl(0x00312345);
        b.add(SOL_IPV6, IPV6_FLOWINFO, &info, 4);
        const send_result r = send_ctl(sk, b);
        KT_EXPECT_EQ(t, r.err, 0);
        KT_EXPECT_EQ(t, r.hlimit, 9);
        KT_EXPECT_EQ(t, r.tclass, 0x20);
        KT_EXPECT_EQ(t, r.dontfrag, 1);
        KT_EXPECT_EQ(t, r.fl6.flowlabel, info);
    }
    // A header shorter than its own length, or a message past the buffer.
    {
        cmsg_buf b;
        b.add_int(IPV6_HOPLIMIT, 1, sizeof(struct cmsghdr) - 1);
        KT_EXPECT_EQ(t, send_ctl(sk, b).err, -EINVAL);
        cmsg_buf c;
        c.add_int(IPV6_HOPLIMIT, 1);
        KT_EXPECT_EQ(t, send_ctl(sk, c, CMSG_LEN(4) - 1).err, -EINVAL);
    }
    // Routing headers: only type 2 with one segment.
    {
        const rt2_bytes type0(0, 2, 1), type2(2, 2, 1);
        cmsg_buf b0;
        b0.add(SOL_IPV6, IPV6_RTHDR, type0.b, 24);
        KT_EXPECT_EQ(t, send_ctl(sk, b0).err, -EINVAL);
        cmsg_buf b2;
        b2.add(SOL_IPV6, IPV6_RTHDR, type2.b, 24);
        const send_result r = send_ctl(sk, b2);
        KT_EXPECT_EQ(t, r.err, 0);
        KT_EXPECT_EQ(t, r.opt.opt_nflen, 24);
        KT_EXPECT(t, r.opt.srcrt != nullptr);
        cmsg_buf cut;
        cut.add(SOL_IPV6, IPV6_RTHDR, type2.b, 24, CMSG_LEN(16));
        KT_EXPECT_EQ(t, send_ctl(sk, cut).err, -EINVAL);
    }
    // A hop-by-hop header longer than its message; two of them; an
    // old-style destination header moved before a routing header.
    {
        u8 hop[16] = {IPPROTO_NONE, 1, 1, 12};
        cmsg_buf b;
        b.add(SOL_IPV6, IPV6_HOPOPTS, hop, 8);
        KT_EXPECT_EQ(t, send_ctl(sk, b).err, -EINVAL);
        cmsg_buf two;
        hop[1] = 0;
        hop[3] = 4;
        two.add(SOL_IPV6, IPV6_HOPOPTS, hop, 8);
        two.add(SOL_IPV6, IPV6_2292HOPOPTS, hop, 8);
        KT_EXPECT_EQ(t, send_ctl(sk, two).err, -EINVAL);
        cmsg_buf moved;
        const rt2_bytes type2(2, 2, 1);
        moved.add(SOL_IPV6, IPV6_2292DSTOPTS, hop, 8);
        moved.add(SOL_IPV6, IPV6_2292RTHDR, type2.b, 24);
        const send_result r = send_ctl(sk, moved);
        KT_EXPECT_EQ(t, r.err, 0);
        KT_EXPECT(t, r.opt.dst1opt == nullptr && r.opt.dst0opt != nullptr);
        KT_EXPECT_EQ(t, r.opt.opt_flen, 0);
        KT_EXPECT_EQ(t, r.opt.opt_nflen, 32);
    }
    // Packet info: an absent device; a link-local source without one; lo.
    {
        struct in6_pktinfo pi;
        memset(&pi, 0, sizeof(pi));
        pi.ipi6_ifindex = 9999;
        cmsg_buf b;
        b.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
        KT_EXPECT_EQ(t, send_ctl(sk, b).err, -ENODEV);
        pi.ipi6_ifindex = 0;
        pi.ipi6_addr = ip6fx::in6(0xfe80, 0, 0, 0, 0, 0, 0, 1);
        cmsg_buf ll;
        ll.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
        KT_EXPECT_EQ(t, send_ctl(sk, ll).err, -EINVAL);
        // An address of the fixture's first device, named with it and
        // without a device.
        ip6fx::ip6_pair p;
        REQUIRE(t, p.open(t));
        pi.ipi6_ifindex = p.a->ifindex;
        pi.ipi6_addr = ip6fx::A_ADDR;
        cmsg_buf own;
        own.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
        send_result r = send_ctl(sk, own);
        KT_EXPECT_EQ(t, r.err, 0);
        KT_EXPECT_EQ(t, r.fl6.flowi6_oif, p.a->ifindex);
        KT_EXPECT(t, ipv6_addr_equal(&r.fl6.saddr, &pi.ipi6_addr));
        pi.ipi6_ifindex = 0;
        cmsg_buf anydev;
        anydev.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
        r = send_ctl(sk, anydev);
        KT_EXPECT_EQ(t, r.err, 0);
        KT_EXPECT_EQ(t, r.fl6.flowi6_oif, 0);
        // The device's link-local address is not the other device's.
        pi.ipi6_ifindex = p.b->ifindex;
        pi.ipi6_addr = p.a_ll;
        cmsg_buf wrongdev;
        wrongdev.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
        KT_EXPECT_EQ(t, send_ctl(sk, wrongdev).err, -EINVAL);
        pi.ipi6_ifindex = p.a->ifindex;
        pi.ipi6_addr = ip6fx::in6(0x2001, 0xdb8, 0x77, 0, 0, 0, 0, 1); // no host's
        cmsg_buf foreign;
        foreign.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
        KT_EXPECT_EQ(t, send_ctl(sk, foreign).err, -EINVAL);
        cmsg_buf shortpi;
        shortpi.add(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi), CMSG_LEN(sizeof(pi) - 1));
        KT_EXPECT_EQ(t, send_ctl(sk, shortpi).err, -EINVAL);
    }
}

// ---- the error queue and path-MTU notices

struct recv_result {
    int ret;
    unsigned int flags;
    struct sockaddr_in6 from;
    int from_len;
    u8 control[128] __attribute__((aligned(8)));
    size_t control_used;
};

// One receive of the error queue (`mtu`: of the path-MTU notice).
recv_result receive(struct sock *sk, bool mtu)
{
    recv_result r;
    memset(&r, 0, sizeof(r));
    u8 data[8];
    struct iovec iov = {data, sizeof(data)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &r.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = r.control;
    msg.msg_controllen = sizeof(r.control);
    kernel_copies k;
    r.ret = mtu ? ipv6_recv_rxpmtu(sk, &msg, sizeof(data), &r.from_len)
                : ipv6_recv_error(sk, &msg, sizeof(data), &r.from_len);
    r.flags = msg.msg_flags;
    r.control_used = sizeof(r.control) - msg.msg_controllen;
    return r;
}

const struct cmsghdr *first_cmsg(const recv_result &r)
{
    return r.control_used >= sizeof(struct cmsghdr) ? reinterpret_cast<const struct cmsghdr *>(r.control) : nullptr;
}

void error_queue_in_order(ktest *t)
{
    kern_sock s;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s.s) == 0);
    struct sock *sk = s.sk();

    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    fl6.daddr = ip6fx::in6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 1);
    fl6.fl6_dport = htons(4242);

    // Without the option nothing is queued.
    ipv6_local_error(sk, EMSGSIZE, &fl6, 1400);
    KT_EXPECT_EQ(t, receive(sk, false).ret, -EAGAIN);

    KT_EXPECT_EQ(t, setint(sk, IPV6_RECVERR, 1), 0);
    ipv6_local_error(sk, EMSGSIZE, &fl6, 1400);
    fl6.fl6_dport = htons(4343);
    ipv6_local_error(sk, EHOSTUNREACH, &fl6, 1300);

    const struct {
        int errnum;
        u32 info;
        u16 port;
        int err_after;
    } order[] = {{EMSGSIZE, 1400, 4242, EHOSTUNREACH}, {EHOSTUNREACH, 1300, 4343, 0}};
    for (const auto &o : order) {
        const recv_result r = receive(sk, false);
        KT_EXPECT_EQ(t, r.ret, 0);
        KT_EXPECT(t, (r.flags & MSG_ERRQUEUE) != 0);
        KT_EXPECT_EQ(t, r.from_len, (int)sizeof(struct sockaddr_in6));
        KT_EXPECT_EQ(t, r.from.sin6_family, AF_INET6);
        KT_EXPECT_EQ(t, ntohs(r.from.sin6_port), o.port);
        KT_EXPECT(t, ipv6_addr_equal(&r.from.sin6_addr, &fl6.daddr));
        KT_EXPECT_EQ(t, sk->sk_err, o.err_after);
        const struct cmsghdr *c = first_cmsg(r);
        REQUIRE(t, c != nullptr);
        KT_EXPECT_EQ(t, c->cmsg_level, SOL_IPV6);
        KT_EXPECT_EQ(t, c->cmsg_type, IPV6_RECVERR);
        KT_EXPECT_EQ(t, c->cmsg_len, CMSG_LEN(44));
        struct sock_extended_err ee;
        memcpy(&ee, CMSG_DATA(c), sizeof(ee));
        KT_EXPECT_EQ(t, (int)ee.ee_errno, o.errnum);
        KT_EXPECT_EQ(t, ee.ee_origin, SO_EE_ORIGIN_LOCAL);
        KT_EXPECT_EQ(t, ee.ee_info, o.info);
        struct sockaddr_in6 offender;
        memcpy(&offender, CMSG_DATA(c) + sizeof(ee), sizeof(offender));
        KT_EXPECT_EQ(t, offender.sin6_family, AF_UNSPEC);
    }
    KT_EXPECT_EQ(t, receive(sk, false).ret, -EAGAIN);

    // Turning the option off empties the queue.
    ipv6_local_error(sk, EMSGSIZE, &fl6, 1400);
    KT_EXPECT_EQ(t, setint(sk, IPV6_RECVERR, 0), 0);
    KT_EXPECT_EQ(t, receive(sk, false).ret, -EAGAIN);
}

void path_mtu_notice_replaced(ktest *t)
{
    kern_sock s;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s.s) == 0);
    struct sock *sk = s.sk();
    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    fl6.daddr = ip6fx::in6(0xfe80, 0, 0, 0, 0, 0, 0, 9);
    fl6.flowi6_oif = 1;

    ipv6_local_rxpmtu(sk, &fl6, 1400);
    KT_EXPECT_EQ(t, receive(sk, true).ret, -EAGAIN);
    KT_EXPECT_EQ(t, setint(sk, IPV6_RECVPATHMTU, 1), 0);
    ipv6_local_rxpmtu(sk, &fl6, 1400);
    ipv6_local_rxpmtu(sk, &fl6, 1300);

    const recv_result r = receive(sk, true);
    KT_EXPECT_EQ(t, r.ret, 0);
    KT_EXPECT_EQ(t, r.from.sin6_scope_id, 1u);
    KT_EXPECT(t, ipv6_addr_equal(&r.from.sin6_addr, &fl6.daddr));
    const struct cmsghdr *c = first_cmsg(r);
    REQUIRE(t, c != nullptr);
    KT_EXPECT_EQ(t, c->cmsg_type, IPV6_PATHMTU);
    KT_EXPECT_EQ(t, c->cmsg_len, CMSG_LEN(sizeof(struct ip6_mtuinfo)));
    struct ip6_mtuinfo mi;
    memcpy(&mi, CMSG_DATA(c), sizeof(mi));
    KT_EXPECT_EQ(t, mi.ip6m_mtu, 1300u);
    KT_EXPECT_EQ(t, mi.ip6m_addr.sin6_family, AF_INET6);
    // The earlier notice is gone with the replacement.
    KT_EXPECT_EQ(t, receive(sk, true).ret, -EAGAIN);
}

// ---- the listener a SYN finds

// A TCP listener on [addr]:port, reuse-port, bound to `dev` when given.
bool listener(ktest *t, kern_sock &s, const struct in6_addr &addr, u16 port, const char *dev = nullptr)
{
    if (sock_create_kern(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &s.s) != 0)
        return false;
    int one = 1;
    {
        kernel_copies k;
        if (kernel_setsockopt(s.s, SOL_SOCKET, SO_REUSEPORT, (char *)&one, sizeof(one)))
            return false;
        if (dev && kernel_setsockopt(s.s, SOL_SOCKET, SO_BINDTODEVICE, const_cast<char *>(dev),
                                     (unsigned)strlen(dev) + 1))
            return false;
    }
    struct sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = addr;
    const int err = kernel_bind(s.s, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6));
    if (err) {
        ktest_fail(t, __FILE__, __LINE__, "bind: %d", err);
        return false;
    }
    return kernel_listen(s.s, 4) == 0;
}

// The listener found for a SYN from [from]:sport to [to]:port on `dif`
// (its reference dropped), or null.
struct sock *found(const struct in6_addr &from, u16 sport, const struct in6_addr &to, u16 port, int dif)
{
    struct sock *sk = inet6_lookup_listener(&init_net, &tcp_hashinfo, &from, htons(sport), &to, port, dif);
    if (sk)
        sock_put(sk);
    return sk;
}

void listener_choice(ktest *t)
{
    ip6fx::ip6_pair p;
    REQUIRE(t, p.open(t));
    constexpr u16 PORT = 7001;
    const struct in6_addr any = {};
    kern_sock wild, exact, dev;
    REQUIRE(t, listener(t, wild, any, PORT));
    REQUIRE(t, listener(t, exact, ip6fx::A_ADDR, PORT));
    REQUIRE(t, listener(t, dev, ip6fx::A_ADDR, PORT, p.a->name));

    const struct {
        const char *what;
        struct in6_addr to;
        int dif;
        struct sock *want;
    } rows[] = {
        {"bound to the arriving interface", ip6fx::A_ADDR, p.a->ifindex, dev.sk()},
        {"the specific address elsewhere", ip6fx::A_ADDR, p.b->ifindex, exact.sk()},
        {"another address: the wildcard", ip6fx::B_ADDR, p.b->ifindex, wild.sk()},
        {"another address on the bound interface", ip6fx::B_ADDR, p.a->ifindex, wild.sk()},
    };
    for (const auto &r : rows) {
        struct sock *sk = found(ip6fx::A_PEER, 40000, r.to, PORT, r.dif);
        if (sk != r.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: another listener", r.what);
    }
    KT_EXPECT(t, found(ip6fx::A_PEER, 40000, ip6fx::A_ADDR, PORT + 1, p.a->ifindex) == nullptr);

    // A reuse-port group: one four-tuple always finds the same member,
    // and the group spreads over four-tuples.
    constexpr u16 GROUP = 7002;
    kern_sock g1, g2;
    REQUIRE(t, listener(t, g1, any, GROUP));
    REQUIRE(t, listener(t, g2, any, GROUP));
    bool saw1 = false, saw2 = false;
    for (u16 sport = 40000; sport < 40064; sport++) {
        struct sock *first = found(ip6fx::A_PEER, sport, ip6fx::A_ADDR, GROUP, p.a->ifindex);
        for (int again = 0; again < 3; again++)
            KT_EXPECT(t, found(ip6fx::A_PEER, sport, ip6fx::A_ADDR, GROUP, p.a->ifindex) == first);
        saw1 |= first == g1.sk();
        saw2 |= first == g2.sk();
    }
    KT_EXPECT(t, saw1 && saw2);
}

} // namespace

KTEST_SUITE(sockopt6, KTEST_CASE(integer_options), KTEST_CASE(option_lengths), KTEST_CASE(sticky_headers),
            KTEST_CASE(router_alert), KTEST_CASE(send_control_messages), KTEST_CASE(error_queue_in_order),
            KTEST_CASE(path_mtu_notice_replaced), KTEST_CASE(listener_choice));
