// UDP over IPv6 on the host, compiled from the kernel's own files: the
// secondary-chain hash (mapped and unspecified addresses on IPv4's
// chains), the local-address overlap rule over IPv4, IPv6, mapped,
// IPv6-only and TIME-WAIT neighbours, the receive checksum set-up over
// UDP and UDP-Lite coverages, and the send checksum's zero rule.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_widths.h"

#include <tovix/checksum.h>
#include <tovix/inet_hashtables.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/ipv6.h>
#include <tovix/skbuff.h>
#include <tovix/tcp_states.h>
#include <tovix/udp6.h>
#include <uapi/tovix/in.h>

// What the compiled files reach in the rest of the stack, as seen here:
// the sums run over the linear buffers the fixtures build.
extern "C" {
int net_msg_warn = 0;
int net_ratelimit(void) { return 0; }
bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *)
{
    if (*done)
        return false;
    memset(buf, 0x5a, (size_t)nbytes);
    *done = true;
    return true;
}
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
    return csum_partial(skb->data + offset, len, csum);
}
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
    const __sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
    skb->csum_valid = !sum;
    return sum;
}
__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
    const __sum16 sum = csum_fold(csum_add(skb->csum, skb_checksum(skb, 0, (int)skb->len, 0)));
    skb->csum_valid = !sum;
    return sum;
}
int kesh_ptrace_access_check(struct task_struct *, unsigned int) { return 0; }
int kesh_ptrace_traceme(struct task_struct *) { return 0; }
void kesh_task_free(struct task_struct *) {}
int kesh_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return -38; }
}

asm(".pushsection .data.rel.ro.ipv6_udp_security_initcalls,\"aw\"\n"
    ".balign 8\n"
    ".globl __security_initcall_start\n"
    "__security_initcall_start:\n"
    ".globl __security_initcall_end\n"
    "__security_initcall_end:\n"
    ".popsection\n");

namespace {

struct in6_addr a6(std::initializer_list<unsigned> words16)
{
    struct in6_addr a;
    memset(&a, 0, sizeof(a));
    int i = 0;
    for (unsigned w : words16) {
        a.s6_addr[2 * i] = (unsigned char)(w >> 8);
        a.s6_addr[2 * i + 1] = (unsigned char)w;
        i++;
    }
    return a;
}

struct in6_addr mapped(__be32 v4)
{
    struct in6_addr a;
    ipv6_addr_set_v4mapped(v4, &a);
    return a;
}

// Namespaces only matter as hash mixes.
alignas(64) unsigned char net_a[64];
alignas(64) unsigned char net_b[64 * 3];

TEST(Udp6PortaddrHash, MappedAndUnspecifiedShareIpv4Chains)
{
    const __be32 v4s[] = {0, htonl(0x7f000001), htonl(0xc0000201), htonl(0xffffffff), htonl(0x0a000001)};
    const unsigned ports[] = {0, 53, 5001, 65535};
    for (const unsigned char *netp : {net_a, net_b + 64}) {
        const auto *net = reinterpret_cast<const struct net *>(netp);
        for (__be32 v4 : v4s) {
            for (unsigned port : ports) {
                const struct in6_addr m = mapped(v4);
                EXPECT_EQ(udp6_portaddr_hash(net, &m, port), udp4_portaddr_hash(net, v4, port))
                    << std::hex << v4 << " port " << std::dec << port;
            }
        }
        const struct in6_addr any = a6({});
        EXPECT_EQ(udp6_portaddr_hash(net, &any, 7), udp4_portaddr_hash(net, 0, 7));
    }
    // Native addresses are spread over their whole 128 bits: two that
    // differ only in the first word do not collide, and neither sits where
    // the IPv4 address of its last word does.
    const auto *net = reinterpret_cast<const struct net *>(net_a);
    const struct in6_addr n1 = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0xc000, 0x0201});
    const struct in6_addr n2 = a6({0x2002, 0xdb8, 0, 0, 0, 0, 0xc000, 0x0201});
    EXPECT_NE(udp6_portaddr_hash(net, &n1, 53), udp6_portaddr_hash(net, &n2, 53));
    EXPECT_NE(udp6_portaddr_hash(net, &n1, 53), udp4_portaddr_hash(net, htonl(0xc0000201), 53));
    // The port is XORed in last.
    EXPECT_EQ(udp6_portaddr_hash(net, &n1, 0) ^ 0x1234u, udp6_portaddr_hash(net, &n1, 0x1234));
}

// ---- the overlap rule

enum class kind { v4, v6, tw4, tw6 };

struct endpoint {
    kind k;
    struct in6_addr addr; // v4 kinds: mapped form of the IPv4 address
    bool v6only;
};

endpoint v4(u32 host) { return {kind::v4, mapped(htonl(host)), false}; }
endpoint v6(struct in6_addr a, bool only = false) { return {kind::v6, a, only}; }
endpoint tw6(struct in6_addr a, bool only) { return {kind::tw6, a, only}; }
endpoint tw4(u32 host) { return {kind::tw4, mapped(htonl(host)), false}; }

// One socket object of the kind, laid out as the family lays it out.
struct sock_obj {
    alignas(16) unsigned char mem[sizeof(struct udp6_sock) + sizeof(struct inet_timewait_sock)];

    explicit sock_obj(const endpoint &e)
    {
        memset(mem, 0, sizeof(mem));
        if (e.k == kind::tw4 || e.k == kind::tw6) {
            auto *tw = reinterpret_cast<struct inet_timewait_sock *>(mem);
            tw->tw_state = TCP_TIME_WAIT;
            tw->tw_family = e.k == kind::tw6 ? AF_INET6 : AF_INET;
            tw->tw_ipv6only = e.v6only;
            fill_addrs(&tw->__tw_common, e.addr);
            return;
        }
        auto *us = reinterpret_cast<struct udp6_sock *>(mem);
        struct sock *sk = &us->udp.inet.sk;
        sk->sk_state = TCP_CLOSE;
        sk->sk_family = e.k == kind::v6 ? AF_INET6 : AF_INET;
        if (e.k == kind::v6) {
            us->udp.inet.pinet6 = &us->inet6;
            us->inet6.ipv6only = e.v6only;
        }
        fill_addrs(&sk->__sk_common, e.addr);
    }

    // As bind leaves them: an IPv6 socket keeps the IPv4 field as the
    // mapped address's last word (0 for ::), an IPv4 one only that.
    static void fill_addrs(struct sock_common *c, const struct in6_addr &a)
    {
        memcpy(c->skc_v6_rcv_saddr, &a, 16);
        c->skc_rcv_saddr = ipv6_addr_v4mapped(&a) ? a.s6_addr32[3] : 0;
    }
    struct sock *sk() { return reinterpret_cast<struct sock *>(mem); }
};

TEST(Ipv6RcvSaddrEqual, DualStackTable)
{
    const struct in6_addr any = a6({});
    const struct in6_addr g1 = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
    const struct in6_addr g2 = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});
    const struct in6_addr m1 = mapped(htonl(0x0a000001));
    const struct in6_addr m2 = mapped(htonl(0x0a000002));
    const struct in6_addr m0 = mapped(0);
    struct row {
        const char *what;
        endpoint sk, sk2;
        bool overlap;
    } rows[] = {
        {"mapped vs same IPv4", v6(m1), v4(0x0a000001), true},
        {"mapped vs other IPv4", v6(m1), v4(0x0a000002), false},
        {"mapped vs IPv4 0.0.0.0", v6(m1), v4(0), true},
        {"mapped 0.0.0.0 vs IPv4", v6(m0), v4(0x0a000002), true},
        {"mapped vs mapped other", v6(m1), v6(m2), false},
        {"mapped vs mapped of IPv6-only", v6(m1), v6(m1, true), false},
        {"mapped vs :: dual", v6(m1), v6(any), true},
        {"mapped vs :: IPv6-only", v6(m1), v6(any, true), false},
        {"mapped vs native", v6(m1), v6(g1), false},
        {":: vs IPv4", v6(any), v4(0x0a000001), true},
        {":: IPv6-only vs IPv4", v6(any, true), v4(0x0a000001), false},
        {":: IPv6-only vs IPv4 0.0.0.0", v6(any, true), v4(0), false},
        {":: IPv6-only vs ::", v6(any, true), v6(any), true},
        {":: IPv6-only vs native", v6(any, true), v6(g1), true},
        {":: vs mapped", v6(any), v6(m2), true},
        {"native vs same", v6(g1), v6(g1), true},
        {"native vs other", v6(g1), v6(g2), false},
        {"native vs ::", v6(g1), v6(any), true},
        {"native vs :: IPv6-only", v6(g1), v6(any, true), true},
        {"native vs IPv4 0.0.0.0", v6(g1), v4(0), false},
        {"native vs IPv4", v6(g1), v4(0x0a000001), false},
        {"mapped vs TIME-WAIT IPv4 same", v6(m1), tw4(0x0a000001), true},
        {"mapped vs TIME-WAIT IPv4 other", v6(m1), tw4(0x0a000002), false},
        {"mapped vs TIME-WAIT :: dual", v6(m1), tw6(any, false), true},
        {"mapped vs TIME-WAIT :: IPv6-only", v6(m1), tw6(any, true), false},
        {"mapped vs TIME-WAIT mapped IPv6-only", v6(m1), tw6(m1, true), false},
        {"native vs TIME-WAIT same", v6(g1), tw6(g1, true), true},
        {":: IPv6-only vs TIME-WAIT IPv4", v6(any, true), tw4(0x0a000001), false},
    };
    for (const row &r : rows) {
        sock_obj a(r.sk), b(r.sk2);
        EXPECT_EQ(ipv6_rcv_saddr_equal(a.sk(), b.sk()) != 0, r.overlap) << r.what;
    }
}

// ---- checksums

const struct in6_addr SRC = a6({0xfe80, 0, 0, 0, 0, 0, 0, 1});
const struct in6_addr DST = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});

// A received datagram: IPv6 header, UDP header, `payload` bytes, linear.
struct rx_datagram {
    static constexpr unsigned DATA = 40 + 8 + 256;
    alignas(8) unsigned char buf[DATA + sizeof(struct skb_shared_info)];
    struct sk_buff skb;
    struct udphdr *uh;
    unsigned int ulen;

    rx_datagram(unsigned payload, int proto)
    {
        memset(buf, 0, sizeof(buf));
        memset(&skb, 0, sizeof(skb));
        auto *ip6 = reinterpret_cast<struct ipv6hdr *>(buf);
        ip6->version = 6;
        ip6->nexthdr = (u8)proto;
        ip6->saddr = SRC;
        ip6->daddr = DST;
        ulen = 8 + payload;
        ip6->payload_len = htons((u16)ulen);
        uh = reinterpret_cast<struct udphdr *>(buf + 40);
        uh->source = htons(1000);
        uh->dest = htons(2000);
        for (unsigned i = 0; i < payload; i++)
            buf[48 + i] = (unsigned char)(i * 7 + 3);
        skb.head = buf;
        skb.data = buf + 40; // the UDP layer sees its header first
        skb.len = ulen;
        skb.network_header = 0;
        skb.transport_header = 40;
        skb.ip_summed = CHECKSUM_NONE;
        skb.end = buf + DATA; // a zeroed shared-info block: no fragments, no GSO
    }

    // The sender's checksum over the first `cov` bytes (RFC 3828: the
    // pseudo-header length is the whole datagram's).
    void sign(unsigned cov, int proto)
    {
        uh->check = 0;
        const __wsum sum = csum_partial(uh, (int)cov, 0);
        uh->check = csum_ipv6_magic(&SRC, &DST, ulen, (unsigned short)proto, sum);
        if (uh->check == 0)
            uh->check = (__sum16)0xFFFF;
    }
};

TEST(Udp6CsumInit, UdpliteCoverages)
{
    constexpr unsigned PAYLOAD = 40; // 48-byte datagram: checked at once
    struct row {
        const char *what;
        int cov_field;      // the length field: UDP-Lite's coverage
        int signed_cov;     // bytes the sender summed; -1: checksum field 0
        int corrupt_at;     // byte flipped after signing; -1: none
        bool dropped;
        unsigned want_cscov;
        bool want_partial;
    } rows[] = {
        {"coverage 0 is the whole datagram", 0, 48, -1, false, 48, false},
        {"coverage 0, corrupted tail", 0, 48, 47, true, 48, false},
        {"coverage 7 is refused", 7, 48, -1, true, 0, false},
        {"coverage 8: header only", 8, 8, -1, false, 8, true},
        {"coverage 8: payload not covered", 8, 8, 20, false, 8, true},
        {"coverage 20, corruption inside", 20, 20, 19, true, 20, true},
        {"coverage 20, corruption outside", 20, 20, 20, false, 20, true},
        {"coverage = length is full", 48, 48, -1, false, 48, false},
        {"coverage past the datagram", 49, 48, -1, true, 0, false},
        {"zero checksum is illegal", 0, -1, -1, true, 0, false},
    };
    for (const row &r : rows) {
        rx_datagram d(PAYLOAD, IPPROTO_UDPLITE);
        d.uh->len = htons((u16)r.cov_field);
        if (r.signed_cov >= 0)
            d.sign((unsigned)r.signed_cov, IPPROTO_UDPLITE);
        else
            d.uh->check = 0;
        if (r.corrupt_at >= 0)
            reinterpret_cast<unsigned char *>(d.uh)[r.corrupt_at] ^= 0x10;
        const int res = udp6_csum_init(&d.skb, d.uh, IPPROTO_UDPLITE);
        EXPECT_EQ(res != 0, r.dropped) << r.what;
        if (!r.dropped) {
            EXPECT_EQ(UDP_SKB_CB(&d.skb)->cscov, r.want_cscov) << r.what;
            EXPECT_EQ(UDP_SKB_CB(&d.skb)->partial_cov != 0, r.want_partial) << r.what;
        }
    }
}

TEST(Udp6CsumInit, UdpZeroDeferredAndHardwareSums)
{
    // A zero field passes here: the receiving socket decides.
    {
        rx_datagram d(10, IPPROTO_UDP);
        d.uh->check = 0;
        EXPECT_EQ(udp6_csum_init(&d.skb, d.uh, IPPROTO_UDP), 0);
        EXPECT_TRUE(d.skb.csum_valid);
    }
    // Short datagrams are settled now, long ones (over 76 bytes) when
    // copied: the wrong sum shows only on completion.
    struct row {
        unsigned payload;
        bool corrupt;
        int want_now;
    } rows[] = {{10, false, 0}, {10, true, 1}, {68, true, 1}, {69, false, 0}, {69, true, 0}, {200, true, 0}};
    for (const row &r : rows) {
        rx_datagram d(r.payload, IPPROTO_UDP);
        d.sign(d.ulen, IPPROTO_UDP);
        if (r.corrupt)
            reinterpret_cast<unsigned char *>(d.uh)[9] ^= 1;
        EXPECT_EQ(udp6_csum_init(&d.skb, d.uh, IPPROTO_UDP) != 0, r.want_now != 0) << r.payload;
        if (r.payload + 8 > 76)
            EXPECT_EQ(udp_lib_checksum_complete(&d.skb), r.corrupt) << r.payload;
    }
    // A device's full sum that completes with the pseudo-header is taken
    // as verified; one that does not falls back to software.
    for (bool good : {true, false}) {
        rx_datagram d(100, IPPROTO_UDP);
        d.sign(d.ulen, IPPROTO_UDP);
        d.skb.ip_summed = CHECKSUM_COMPLETE;
        d.skb.csum = csum_partial(d.uh, (int)d.ulen, 0);
        if (!good)
            d.skb.csum = csum_add(d.skb.csum, 1);
        EXPECT_EQ(udp6_csum_init(&d.skb, d.uh, IPPROTO_UDP), 0);
        EXPECT_EQ(d.skb.csum_valid != 0, good);
        EXPECT_EQ(udp_lib_checksum_complete(&d.skb), false); // the data itself is right
    }
}

TEST(Udp6SetCsum, ZeroSumGoesOutAsAllOnes)
{
    // Choose the last payload word so that the datagram sums to all ones:
    // its checksum then computes to 0, which means "none" on the wire.
    rx_datagram d(10, IPPROTO_UDP);
    d.uh->len = htons((u16)d.ulen);
    unsigned char *last = reinterpret_cast<unsigned char *>(d.uh) + 16;
    last[0] = last[1] = 0;
    d.uh->check = 0;
    const __sum16 rest = csum_ipv6_magic(&SRC, &DST, d.ulen, IPPROTO_UDP, csum_partial(d.uh, (int)d.ulen, 0));
    // `rest` is the complement of the folded sum; adding it makes the sum
    // all ones.
    memcpy(last, &rest, 2);
    udp6_set_csum(false, &d.skb, &SRC, &DST, (int)d.ulen);
    EXPECT_EQ(d.uh->check, (__sum16)0xFFFF);
    EXPECT_EQ(d.skb.ip_summed, CHECKSUM_UNNECESSARY);
    // And what goes out verifies.
    EXPECT_EQ(csum_ipv6_magic(&SRC, &DST, d.ulen, IPPROTO_UDP, csum_partial(d.uh, (int)d.ulen, 0)), 0);

    rx_datagram n(10, IPPROTO_UDP);
    n.uh->check = 0x1234;
    udp6_set_csum(true, &n.skb, &SRC, &DST, (int)n.ulen);
    EXPECT_EQ(n.uh->check, 0);
}

} // namespace
