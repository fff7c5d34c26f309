// Selector matching over flows of every protocol class (ports, ICMP type
// and code, the Mobility Header type, the halves of a GRE key), prefix
// boundaries of both families, and the policy-table hashes: host pairs
// only in the chains, both ends spread, the index hash over its mask.
#include <cstdint>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include <tovix/byteorder.h>
#include <tovix/string.h>
#include <tovix/xfrm_hash.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/socket.h>

namespace {

__be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

struct in6_addr ip6(uint16_t first, uint16_t last)
{
    struct in6_addr a;
    memset(&a, 0, sizeof(a));
    a.s6_addr16[0] = cpu_to_be16(first);
    a.s6_addr16[7] = cpu_to_be16(last);
    return a;
}

struct xfrm_selector sel4(__be32 d, int pd, __be32 s, int ps)
{
    struct xfrm_selector sel;
    memset(&sel, 0, sizeof(sel));
    sel.family = AF_INET;
    sel.daddr.a4 = d;
    sel.saddr.a4 = s;
    sel.prefixlen_d = (u8)pd;
    sel.prefixlen_s = (u8)ps;
    return sel;
}

struct flowi flow4(__be32 d, __be32 s, u8 proto)
{
    struct flowi fl;
    memset(&fl, 0, sizeof(fl));
    fl.u.ip4.daddr = d;
    fl.u.ip4.saddr = s;
    fl.u.ip4.flowi4_proto = proto;
    return fl;
}

// Ports a selector sees, derived by the flow's protocol.
TEST(XfrmSelector, PortsDerivedByProtocol)
{
    struct row {
        const char *what;
        u8 proto;
        u32 uli; // the upper-layer word as stored (network order bytes)
        u16 sport, dport;
    };
    auto word = [](u8 b0, u8 b1, u8 b2, u8 b3) {
        u32 w;
        u8 b[4] = {b0, b1, b2, b3};
        memcpy(&w, b, 4);
        return w;
    };
    const row rows[] = {
        // ports: dport first, sport second
        {"tcp", IPPROTO_TCP, word(0x00, 0x50, 0x04, 0xd2), 1234, 80},
        {"udp", IPPROTO_UDP, word(0x01, 0xbb, 0x30, 0x39), 12345, 443},
        {"sctp", IPPROTO_SCTP, word(0x00, 0x01, 0x00, 0x02), 2, 1},
        {"udplite", IPPROTO_UDPLITE, word(0x00, 0x07, 0x00, 0x09), 9, 7},
        // ICMP and ICMPv6: source = type, destination = code
        {"icmp echo", IPPROTO_ICMP, word(8, 0, 0xff, 0xff), 8, 0},
        {"icmp unreach port", IPPROTO_ICMP, word(3, 3, 0, 0), 3, 3},
        {"icmpv6", IPPROTO_ICMPV6, word(135, 1, 0, 0), 135, 1},
        // Mobility Header: the type, destination 0
        {"mh", IPPROTO_MH, word(5, 0x77, 0x77, 0x77), 5, 0},
        // GRE: the key's first two bytes and its last two
        {"gre", IPPROTO_GRE, word(0x12, 0x34, 0x56, 0x78), 0x1234, 0x5678},
        // anything else: none
        {"esp", IPPROTO_ESP, word(1, 2, 3, 4), 0, 0},
        {"raw 0", 0, word(1, 2, 3, 4), 0, 0},
    };
    for (const row &r : rows) {
        struct flowi fl = flow4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), r.proto);
        memcpy(&fl.u.ip4.uli, &r.uli, 4);
        EXPECT_EQ(be16_to_cpu(xfrm_flowi_sport(&fl, &fl.u.ip4.uli)), r.sport) << r.what;
        EXPECT_EQ(be16_to_cpu(xfrm_flowi_dport(&fl, &fl.u.ip4.uli)), r.dport) << r.what;

        // A selector naming exactly those ports matches; one off does not.
        struct xfrm_selector s = sel4(0, 0, 0, 0);
        s.sport = cpu_to_be16(r.sport);
        s.dport = cpu_to_be16(r.dport);
        s.sport_mask = s.dport_mask = 0xffff;
        EXPECT_TRUE(xfrm_selector_match(&s, &fl, AF_INET)) << r.what;
        s.sport = cpu_to_be16((u16)(r.sport + 1));
        EXPECT_FALSE(xfrm_selector_match(&s, &fl, AF_INET)) << r.what;
        s.sport_mask = 0; // an unmasked port matches anything
        EXPECT_TRUE(xfrm_selector_match(&s, &fl, AF_INET)) << r.what;
    }
}

TEST(XfrmSelector, PrefixesProtocolInterfaceFamily)
{
    const __be32 d = ip4(192, 168, 7, 200), s = ip4(10, 1, 2, 3);
    struct row {
        const char *what;
        struct xfrm_selector sel;
        bool match;
    };
    struct xfrm_selector proto_tcp = sel4(0, 0, 0, 0);
    proto_tcp.proto = IPPROTO_TCP;
    struct xfrm_selector proto_udp = proto_tcp;
    proto_udp.proto = IPPROTO_UDP;
    struct xfrm_selector oif3 = sel4(0, 0, 0, 0);
    oif3.ifindex = 3;
    struct xfrm_selector oif4 = oif3;
    oif4.ifindex = 4;
    const row rows[] = {
        {"any", sel4(0, 0, 0, 0), true},
        {"host pair", sel4(d, 32, s, 32), true},
        {"dst /24", sel4(ip4(192, 168, 7, 0), 24, 0, 0), true},
        {"dst /25 other half", sel4(ip4(192, 168, 7, 0), 25, 0, 0), false},
        {"dst /25 same half", sel4(ip4(192, 168, 7, 128), 25, 0, 0), true},
        {"src /8", sel4(0, 0, ip4(10, 0, 0, 0), 8), true},
        {"src /9 off", sel4(0, 0, ip4(10, 128, 0, 0), 9), false},
        {"dst /31 last bit", sel4(ip4(192, 168, 7, 201), 31, 0, 0), true},
        {"dst /32 last bit", sel4(ip4(192, 168, 7, 201), 32, 0, 0), false},
        {"proto equal", proto_tcp, true},
        {"proto other", proto_udp, false},
        {"oif equal", oif3, true},
        {"oif other", oif4, false},
    };
    for (const row &r : rows) {
        struct flowi fl = flow4(d, s, IPPROTO_TCP);
        fl.u.ip4.flowi4_oif = 3;
        EXPECT_EQ(xfrm_selector_match(&r.sel, &fl, AF_INET), r.match) << r.what;
    }
    // A family other than the two never matches, even with an empty selector.
    struct xfrm_selector any = sel4(0, 0, 0, 0);
    struct flowi fl = flow4(d, s, IPPROTO_TCP);
    EXPECT_FALSE(xfrm_selector_match(&any, &fl, AF_UNIX));
}

TEST(XfrmSelector, Ipv6PrefixWordsAndBits)
{
    struct flowi fl;
    memset(&fl, 0, sizeof(fl));
    fl.u.ip6.daddr = ip6(0x2001, 0x00ff);
    fl.u.ip6.daddr.s6_addr16[1] = cpu_to_be16(0x0db8);
    fl.u.ip6.daddr.s6_addr16[4] = cpu_to_be16(0xabcd);
    fl.u.ip6.saddr = ip6(0xfe80, 1);
    fl.u.ip6.flowi6_proto = IPPROTO_ICMPV6;
    fl.u.ip6.uli.icmpt.type = 128;

    struct row {
        const char *what;
        int plen;
        int flip_bit; // bit of the daddr to flip in the selector (-1: none)
        bool match;
    };
    const row rows[] = {
        {"/0", 0, 0, true},          {"/32 exact", 32, -1, true},    {"/32 bit 31 differs", 32, 31, false},
        {"/32 bit 32 differs", 32, 32, true}, {"/67 bit 66 differs", 67, 66, false}, {"/67 bit 67 differs", 67, 67, true},
        {"/128 exact", 128, -1, true}, {"/128 last bit", 128, 127, false}, {"/127 last bit", 127, 127, true},
    };
    for (const row &r : rows) {
        struct xfrm_selector sel;
        memset(&sel, 0, sizeof(sel));
        sel.family = AF_INET6;
        memcpy(&sel.daddr, &fl.u.ip6.daddr, 16);
        if (r.flip_bit >= 0)
            reinterpret_cast<u8 *>(&sel.daddr)[r.flip_bit / 8] ^= (u8)(0x80 >> (r.flip_bit % 8));
        sel.prefixlen_d = (u8)r.plen;
        EXPECT_EQ(xfrm_selector_match(&sel, &fl, AF_INET6), r.match) << r.what;
    }
}

TEST(XfrmPolicyHash, HostPairsOnlyAndSpread)
{
    const unsigned hmask = 7;
    // Anything short of a host pair goes to the inexact list (hmask + 1).
    struct xfrm_selector net24 = sel4(ip4(1, 2, 3, 4), 24, ip4(5, 6, 7, 8), 32);
    EXPECT_EQ(xfrm_policy_sel_hash(&net24, AF_INET, hmask), hmask + 1);
    struct xfrm_selector s6;
    memset(&s6, 0, sizeof(s6));
    s6.prefixlen_d = 128;
    s6.prefixlen_s = 127;
    EXPECT_EQ(xfrm_policy_sel_hash(&s6, AF_INET6, hmask), hmask + 1);
    s6.prefixlen_s = 128;
    EXPECT_LE(xfrm_policy_sel_hash(&s6, AF_INET6, hmask), hmask);
    // Another family hashes to chain 0.
    EXPECT_EQ(xfrm_policy_sel_hash(&s6, AF_UNIX, hmask), 0u);

    // IPv4: swap of the 32-bit sum of the two addresses, folded.
    struct xfrm_selector h = sel4(ip4(10, 0, 0, 1), 32, ip4(10, 0, 0, 2), 32);
    u32 sum = (u32)h.daddr.a4 + (u32)h.saddr.a4;
    u32 v = __builtin_bswap32(sum);
    EXPECT_EQ(xfrm_policy_sel_hash(&h, AF_INET, 0xffff), (v ^ (v >> 16)) & 0xffff);
    // A selector and a flow of the same host pair land in the same chain.
    EXPECT_EQ(xfrm_policy_sel_hash(&h, AF_INET, hmask), xfrm_policy_addr_hash(&h.daddr, &h.saddr, AF_INET, hmask));
    // The sum is symmetric: swapping the ends keeps the chain.
    EXPECT_EQ(xfrm_policy_addr_hash(&h.daddr, &h.saddr, AF_INET, hmask),
              xfrm_policy_addr_hash(&h.saddr, &h.daddr, AF_INET, hmask));

    // IPv6: only words 2 and 3 count.
    xfrm_address_t a, b, c;
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    a.a6[3] = cpu_to_be32(0x11);
    b.a6[3] = cpu_to_be32(0x22);
    c = a;
    c.a6[0] = cpu_to_be32(0x20010db8);
    EXPECT_EQ(xfrm_policy_addr_hash(&a, &b, AF_INET6, 0xff), xfrm_policy_addr_hash(&c, &b, AF_INET6, 0xff));
    c.a6[2] = cpu_to_be32(1);
    EXPECT_NE(xfrm_policy_addr_hash(&a, &b, AF_INET6, 0xffff), xfrm_policy_addr_hash(&c, &b, AF_INET6, 0xffff));

    // Hosts of one subnet spread over every chain of a small table.
    std::set<unsigned> chains;
    for (unsigned i = 1; i <= 64; i++) {
        struct xfrm_selector x = sel4(ip4(10, 0, 0, i), 32, ip4(10, 0, 1, 1), 32);
        chains.insert(xfrm_policy_sel_hash(&x, AF_INET, hmask));
    }
    EXPECT_EQ(chains.size(), hmask + 1);
}

TEST(XfrmPolicyHash, IndexHash)
{
    struct row {
        u32 index;
        unsigned hmask;
        unsigned chain;
    };
    const row rows[] = {
        {8, 7, 0},          // 8 ^ 0 = 8 -> 0
        {9, 7, 1},          // direction 1
        {0x100, 7, 1},      // 0x100 ^ 1
        {0x1238, 0xff, (0x1238 ^ 0x12) & 0xff},
        {0xffffffff, 0xffff, (0xffffffff ^ 0x00ffffff) & 0xffff},
    };
    for (const row &r : rows)
        EXPECT_EQ(xfrm_policy_idx_hash(r.index, r.hmask), r.chain) << r.index;
}

} // namespace
