// The IPv6 core's pure reads on the host: the address classification over
// every class of address (scopes and type bits), and the walk to a
// fragment header's place over header chains, truncated and oversized
// ones included.  The walk's home-address test goes through a stand-in
// for the extension-header code's option search.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_widths.h"

#include <tovix/errno.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_wire.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/ipv6.h>

// The option search as the extension-header code answers it: the offset
// of the first option of `type` in the options header at `offset`, or -1.
extern "C" int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type)
{
    const unsigned char *nh = skb_network_header(skb);
    const int end = offset + (nh[offset + 1] + 1) * 8;
    for (int p = offset + 2; p < end;) {
        if (nh[p] == IPV6_TLV_PAD1) {
            p++;
            continue;
        }
        if (p + 1 >= end)
            return -1;
        if (nh[p] == type)
            return p;
        p += 2 + nh[p + 1];
    }
    return -1;
}

namespace ipv6_core_testing {

namespace {

in6_addr a6(std::initializer_list<unsigned> groups)
{
    in6_addr a{};
    int i = 0;
    for (unsigned g : groups) {
        a.s6_addr[2 * i] = (unsigned char)(g >> 8);
        a.s6_addr[2 * i + 1] = (unsigned char)g;
        i++;
    }
    return a;
}

// An address whose last 32 bits are an IPv4 address after `prefix` words.
in6_addr with_v4(unsigned w2, unsigned a, unsigned b, unsigned c, unsigned d)
{
    in6_addr r{};
    r.s6_addr[8] = (unsigned char)(w2 >> 24);
    r.s6_addr[9] = (unsigned char)(w2 >> 16);
    r.s6_addr[10] = (unsigned char)(w2 >> 8);
    r.s6_addr[11] = (unsigned char)w2;
    r.s6_addr[12] = (unsigned char)a;
    r.s6_addr[13] = (unsigned char)b;
    r.s6_addr[14] = (unsigned char)c;
    r.s6_addr[15] = (unsigned char)d;
    return r;
}

struct type_case {
    const char *name;
    in6_addr addr;
    unsigned int word;
};

TEST(Ipv6AddrType, EveryClassHasItsTypeBitsAndScope)
{
    const type_case cases[] = {
        {"unspecified", a6({0}), 0},
        {"loopback", a6({0, 0, 0, 0, 0, 0, 0, 1}), 0x00020011},
        {"IPv4-compatible", with_v4(0, 192, 0, 2, 1), 0x000e0081},
        {"IPv4-compatible, low", with_v4(0, 0, 0, 0, 2), 0x000e0081},
        {"IPv4-mapped: no unicast bit", with_v4(0x0000ffff, 192, 0, 2, 1), 0x000e1000},
        {"mapped 0.0.0.0", with_v4(0x0000ffff, 0, 0, 0, 0), 0x000e1000},
        {"word 2 neither 0 nor ffff", with_v4(0x0001ffff, 1, 2, 3, 4), 0x000e0001},
        {"documentation", a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 0x000e0001},
        {"010 prefix", a6({0x4000}), 0x000e0001},
        {"100 prefix", a6({0x8000, 0, 0, 0, 0, 0, 0, 1}), 0x000e0001},
        {"unique local fd", a6({0xfd00, 0, 0, 0, 0, 0, 0, 1}), 0x000e0001},
        {"unique local fc", a6({0xfc00}), 0x000e0001},
        {"link-local", a6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 0x00020021},
        {"link-local, top of /10", a6({0xfebf, 0xffff}), 0x00020021},
        {"site-local", a6({0xfec0, 0, 0, 0, 0, 0, 0, 1}), 0x00050041},
        {"site-local, top of /10", a6({0xfeff, 0xffff}), 0x00050041},
        {"111 prefix, no special class", a6({0xfe00, 0, 0, 0, 0, 0, 0, 1}), 0x000e0001},
        {"e000::", a6({0xe000, 0, 0, 0, 0, 0, 0, 1}), 0x000e0001},
        {"000 prefix, word 0 set", a6({0x0100, 0, 0, 0, 0, 0, 0, 1}), 0x000e0001},
        {"word 1 set", a6({0, 0, 0, 1, 0, 0, 0, 1}), 0x000e0001},
        {"all nodes, link", a6({0xff02, 0, 0, 0, 0, 0, 0, 1}), 0x00020022},
        {"all routers, site", a6({0xff05, 0, 0, 0, 0, 0, 0, 2}), 0x00050042},
        {"global group: no extra bit", a6({0xff0e, 0, 0, 0, 0, 0, 0, 1}), 0x000e0002},
        {"interface-local group", a6({0xff01, 0, 0, 0, 0, 0, 0, 1}), 0x00010012},
        {"reserved scope 0", a6({0xff00, 0, 0, 0, 0, 0, 0, 1}), 0x00000002},
        {"organisation scope", a6({0xff08, 0, 0, 0, 0, 0, 0, 1}), 0x00080002},
        {"flags do not change the scope", a6({0xff12, 0, 0, 0, 0, 0, 0, 1}), 0x00020022},
        {"scope 15", a6({0xff0f}), 0x000f0002},
    };
    for (const auto &c : cases)
        EXPECT_EQ(__ipv6_addr_type(&c.addr), c.word) << c.name;
}

// A linear buffer holding a packet from its IPv6 header on, and the walk's
// answer over it.
struct chain {
    std::vector<u8> area;
    sk_buff skb{};

    explicit chain(const std::vector<u8> &bytes)
    {
        area.assign(SKB_DATA_ALIGN(64 + bytes.size() + 8) + sizeof(skb_shared_info) + 64, 0);
        skb.head = area.data();
        skb.data = skb.head + 64;
        if (!bytes.empty())
            memcpy(skb.data, bytes.data(), bytes.size());
        skb.tail = skb.data + bytes.size();
        skb.end = skb.head + SKB_DATA_ALIGN(64 + bytes.size() + 8);
        skb.len = (unsigned int)bytes.size();
        skb_reset_network_header(&skb);
    }
    // The offset, and where the next-header pointer points (from the
    // network header), -1 when the walk failed.
    std::pair<int, int> walk()
    {
        u8 *nexthdr = nullptr;
        int off = ip6_find_1stfragopt(&skb, &nexthdr);
        if (off < 0)
            return {off, -1};
        return {off, (int)(nexthdr - skb_network_header(&skb))};
    }
};

// Header-chain builder: the fixed header naming `first`, then each
// extension header of `len` bytes (a multiple of 8) naming the next.
struct hdr {
    int type;  // this header's own number
    int len;   // bytes (multiple of 8, >= 8)
    bool hao;  // a destination-options header carrying a home address
};

std::vector<u8> packet(const std::vector<hdr> &hs, int upper, size_t payload = 8)
{
    std::vector<u8> p(40, 0);
    p[0] = 0x60;
    p[6] = (u8)(hs.empty() ? upper : hs[0].type);
    for (size_t i = 0; i < hs.size(); i++) {
        std::vector<u8> h((size_t)hs[i].len, 0);
        h[0] = (u8)(i + 1 < hs.size() ? hs[i + 1].type : upper);
        h[1] = (u8)(hs[i].len / 8 - 1);
        if (hs[i].type == NEXTHDR_ROUTING) {
            h[2] = 2; // type 2, one address
            h[3] = 1;
        }
        // Options: PadN over the rest, or a home-address option first.
        size_t o = 2;
        if (hs[i].hao) {
            h[o] = IPV6_TLV_HAO;
            h[o + 1] = 16;
            o += 18;
        }
        if (hs[i].type != NEXTHDR_ROUTING) {
            if (o + 1 < h.size()) {
                h[o] = IPV6_TLV_PADN;
                h[o + 1] = (u8)(h.size() - o - 2);
            } else if (o < h.size()) {
                h[o] = IPV6_TLV_PAD1;
            }
        }
        p.insert(p.end(), h.begin(), h.end());
    }
    p.resize(p.size() + payload, 0xAB);
    return p;
}

struct walk_case {
    const char *name;
    std::vector<hdr> hs;
    int offset;  // expected result
    int nexthdr; // expected pointer offset
};

TEST(Ip6FindFirstFragOpt, UnfragmentablePartOfHeaderChains)
{
    const walk_case cases[] = {
        {"no extension header", {}, 40, 6},
        {"hop-by-hop", {{NEXTHDR_HOP, 8, false}}, 48, 40},
        {"destination options alone stay in front", {{NEXTHDR_DEST, 16, false}}, 56, 40},
        {"routing header", {{NEXTHDR_ROUTING, 24, false}}, 64, 40},
        {"hop, dest, routing, dest: the last dest is fragmentable",
         {{NEXTHDR_HOP, 8, false}, {NEXTHDR_DEST, 8, false}, {NEXTHDR_ROUTING, 24, false}, {NEXTHDR_DEST, 8, false}},
         80,
         56},
        {"dest after routing with a home address stays in front",
         {{NEXTHDR_HOP, 8, false}, {NEXTHDR_ROUTING, 24, false}, {NEXTHDR_DEST, 24, true}},
         96,
         72},
        {"a fragment header already there ends the walk", {{NEXTHDR_HOP, 8, false}, {NEXTHDR_FRAGMENT, 8, false}}, 48,
         40},
        {"the widest header (2048 bytes)", {{NEXTHDR_HOP, 2048, false}}, 40 + 2048, 40},
    };
    for (const auto &c : cases) {
        chain ch(packet(c.hs, NEXTHDR_UDP));
        auto r = ch.walk();
        EXPECT_EQ(r.first, c.offset) << c.name;
        EXPECT_EQ(r.second, c.nexthdr) << c.name;
    }
}

TEST(Ip6FindFirstFragOpt, NeverReadsPastTheLinearDataNorPasses65535)
{
    struct cut_case {
        const char *name;
        std::vector<hdr> hs;
        size_t keep; // bytes of the packet left linear
        int offset;  // expected result
    };
    const cut_case cases[] = {
        {"shorter than the fixed header", {}, 39, -EINVAL},
        {"hop-by-hop's length byte missing", {{NEXTHDR_HOP, 8, false}}, 41, -EINVAL},
        {"hop-by-hop cut inside", {{NEXTHDR_HOP, 16, false}}, 50, -EINVAL},
        {"second header's length byte missing", {{NEXTHDR_HOP, 8, false}, {NEXTHDR_ROUTING, 24, false}}, 49, -EINVAL},
        {"routing header cut inside", {{NEXTHDR_ROUTING, 24, false}}, 63, -EINVAL},
        {"dest after routing cut before its options are read",
         {{NEXTHDR_ROUTING, 24, false}, {NEXTHDR_DEST, 24, true}},
         70,
         -EINVAL},
        // The chain stops exactly at the end of the linear data: what is
        // there is all unfragmentable.
        {"chain ends with the data", {{NEXTHDR_HOP, 8, false}, {NEXTHDR_ROUTING, 24, false}}, 48, 48},
    };
    for (const auto &c : cases) {
        std::vector<u8> p = packet(c.hs, NEXTHDR_UDP, 0);
        ASSERT_LE(c.keep, p.size() + 8) << c.name;
        p.resize(c.keep);
        chain ch(p);
        EXPECT_EQ(ch.walk().first, c.offset) << c.name;
    }

    // 32 headers of 2048 bytes each would put the offset at 65576.
    std::vector<hdr> many(32, hdr{NEXTHDR_HOP, 2048, false});
    chain big(packet(many, NEXTHDR_UDP));
    EXPECT_EQ(big.walk().first, -EINVAL);
    // 31 of them end at 63528: found.
    std::vector<hdr> fewer(31, hdr{NEXTHDR_HOP, 2048, false});
    chain ok(packet(fewer, NEXTHDR_UDP));
    EXPECT_EQ(ok.walk().first, 40 + 31 * 2048);
}

} // namespace

} // namespace ipv6_core_testing

// Cutting an address to its prefix in place gives what a copy gives.
TEST(Ipv6AddrPrefix, InPlaceAsIntoACopy)
{
    const in6_addr addr = {{{0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4}}};
    for (int plen : {0, 7, 32, 46, 64, 127, 128}) {
        in6_addr copy, in_place = addr;
        ipv6_addr_prefix(&copy, &addr, plen);
        ipv6_addr_prefix(&in_place, &in_place, plen);
        EXPECT_EQ(0, memcmp(&copy, &in_place, sizeof(copy))) << "plen " << plen;
        EXPECT_TRUE(ipv6_prefix_equal(&copy, &addr, (unsigned int)plen)) << "plen " << plen;
    }
}
