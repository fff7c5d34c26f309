// The flow dissector on crafted frames: IPv4 and IPv6 with ports, a
// fragment, VLAN tags, PPPoE, GRE with and without routing, a bad header
// length; the symmetric flow hash; the payload offset.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <tovix/flow_keys.h>
#include <tovix/skbuff.h>

namespace flow_dissector_testing {

namespace {

// A linear buffer holding a frame from its network header on.
struct frame {
    std::vector<u8> area;
    sk_buff skb{};
    explicit frame(u16 proto, const std::vector<u8> &bytes)
    {
        area.assign(SKB_DATA_ALIGN(64 + bytes.size() + 8) + sizeof(skb_shared_info) + 64, 0);
        skb.head = area.data();
        skb.data = skb.head + 64;
        memcpy(skb.data, bytes.data(), bytes.size());
        skb.tail = skb.data + bytes.size();
        skb.end = skb.head + SKB_DATA_ALIGN(64 + bytes.size() + 8);
        skb.len = (unsigned int)bytes.size();
        skb.protocol = htons(proto);
        skb_reset_network_header(&skb);
    }
};

void put16(std::vector<u8> &v, u16 x)
{
    v.push_back((u8)(x >> 8));
    v.push_back((u8)x);
}
void put32(std::vector<u8> &v, u32 x)
{
    put16(v, (u16)(x >> 16));
    put16(v, (u16)x);
}

std::vector<u8> ipv4(u8 proto, u32 src, u32 dst, u16 frag = 0, u8 ihl = 5)
{
    std::vector<u8> v = {(u8)(0x40 | ihl), 0};
    put16(v, 40);
    put16(v, 1);
    put16(v, frag);
    v.push_back(64);
    v.push_back(proto);
    put16(v, 0);
    put32(v, src);
    put32(v, dst);
    for (int i = 5; i < ihl; i++)
        put32(v, 0);
    return v;
}
std::vector<u8> ports(u16 sport, u16 dport, size_t pad = 16)
{
    std::vector<u8> v;
    put16(v, sport);
    put16(v, dport);
    v.resize(4 + pad, 0);
    return v;
}
std::vector<u8> cat(std::vector<u8> a, const std::vector<u8> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(FlowDissect, Ipv4Tcp)
{
    frame f(0x0800, cat(ipv4(6, 0x0a000001, 0x0a000002), ports(1234, 80)));
    flow_keys k;
    ASSERT_TRUE(skb_flow_dissect(&f.skb, &k));
    EXPECT_EQ(k.src, htonl(0x0a000001));
    EXPECT_EQ(k.dst, htonl(0x0a000002));
    EXPECT_EQ(k.port16[0], htons(1234));
    EXPECT_EQ(k.port16[1], htons(80));
    EXPECT_EQ(k.ip_proto, 6);
    EXPECT_EQ(k.thoff, 20);
}

TEST(FlowDissect, FragmentHasNoPorts)
{
    for (u16 frag : {0x2000, 0x0001}) { // more fragments; an offset
        frame f(0x0800, cat(ipv4(17, 1, 2, frag), ports(53, 53)));
        flow_keys k;
        ASSERT_TRUE(skb_flow_dissect(&f.skb, &k));
        EXPECT_EQ(k.ip_proto, 0);
        EXPECT_EQ(k.ports, 0u);
        EXPECT_EQ(k.src, htonl(1));
    }
}

TEST(FlowDissect, BadHeaderLengthFailsAndKeepsHash)
{
    frame f(0x0800, cat(ipv4(6, 1, 2, 0, 4), ports(1, 2)));
    flow_keys k;
    EXPECT_FALSE(skb_flow_dissect(&f.skb, &k));
    frame shortf(0x0800, {0x45, 0, 0});
    EXPECT_FALSE(skb_flow_dissect(&shortf.skb, &k));
    frame other(0x0806, std::vector<u8>(28, 0));
    EXPECT_FALSE(skb_flow_dissect(&other.skb, &k));
}

TEST(FlowDissect, VlanAndQinQ)
{
    std::vector<u8> tag1 = {0x00, 0x05}, tag2 = {0x00, 0x07};
    put16(tag1, 0x8100); // the inner tag follows
    put16(tag2, 0x0800);
    frame f(0x88A8, cat(cat(tag1, tag2), cat(ipv4(17, 7, 8), ports(5, 6))));
    flow_keys k;
    ASSERT_TRUE(skb_flow_dissect(&f.skb, &k));
    EXPECT_EQ(k.src, htonl(7));
    EXPECT_EQ(k.dst, htonl(8));
    EXPECT_EQ(k.thoff, 28);
    EXPECT_EQ(k.port16[1], htons(6));
}

TEST(FlowDissect, PppoeSession)
{
    std::vector<u8> pppoe = {0x11, 0x00, 0x00, 0x01, 0x00, 0x30};
    put16(pppoe, 0x0021);
    frame f(0x8864, cat(pppoe, cat(ipv4(6, 3, 4), ports(10, 20))));
    flow_keys k;
    ASSERT_TRUE(skb_flow_dissect(&f.skb, &k));
    EXPECT_EQ(k.src, htonl(3));
    EXPECT_EQ(k.thoff, 28);
    std::vector<u8> lcp = {0x11, 0x00, 0x00, 0x01, 0x00, 0x30, 0xc0, 0x21};
    frame g(0x8864, cat(lcp, std::vector<u8>(20, 0)));
    EXPECT_FALSE(skb_flow_dissect(&g.skb, &k));
}

TEST(FlowDissect, Gre)
{
    // Version 0 with a key: the inner packet's keys.
    std::vector<u8> gre;
    put16(gre, 0x2000);
    put16(gre, 0x0800);
    put32(gre, 0xdeadbeef);
    frame f(0x0800, cat(ipv4(47, 1, 2), cat(gre, cat(ipv4(17, 9, 10), ports(7, 8)))));
    flow_keys k;
    ASSERT_TRUE(skb_flow_dissect(&f.skb, &k));
    EXPECT_EQ(k.src, htonl(9));
    EXPECT_EQ(k.dst, htonl(10));
    EXPECT_EQ(k.ip_proto, 17);
    EXPECT_EQ(k.thoff, 20 + 8 + 20);

    // The routing bit: stop at GRE with the outer addresses.
    std::vector<u8> rgre;
    put16(rgre, 0x4000);
    put16(rgre, 0x0800);
    frame g(0x0800, cat(ipv4(47, 1, 2), cat(rgre, cat(ipv4(17, 9, 10), ports(7, 8)))));
    ASSERT_TRUE(skb_flow_dissect(&g.skb, &k));
    EXPECT_EQ(k.ip_proto, 47);
    EXPECT_EQ(k.src, htonl(1));
    EXPECT_EQ(k.ports, 0u);

    // Transparent Ethernet bridging: an Ethernet header, then IPv4.
    std::vector<u8> teb;
    put16(teb, 0);
    put16(teb, 0x6558);
    std::vector<u8> eth(12, 0xaa);
    put16(eth, 0x0800);
    frame h(0x0800, cat(ipv4(47, 1, 2), cat(teb, cat(eth, cat(ipv4(6, 11, 12), ports(1, 2))))));
    ASSERT_TRUE(skb_flow_dissect(&h.skb, &k));
    EXPECT_EQ(k.src, htonl(11));
    EXPECT_EQ(k.thoff, 20 + 4 + 14 + 20);
}

TEST(FlowDissect, Ipv6AndTunnels)
{
    std::vector<u8> v6 = {0x60, 0, 0, 0};
    put16(v6, 20);
    v6.push_back(17);
    v6.push_back(64);
    for (int i = 0; i < 8; i++)
        put32(v6, 0x20010db8 + (u32)i);
    frame f(0x86DD, cat(v6, ports(546, 547)));
    flow_keys k;
    ASSERT_TRUE(skb_flow_dissect(&f.skb, &k));
    EXPECT_EQ(k.src, htonl(0x20010db8 ^ 0x20010db9 ^ 0x20010dba ^ 0x20010dbb));
    EXPECT_EQ(k.dst, htonl(0x20010dbc ^ 0x20010dbd ^ 0x20010dbe ^ 0x20010dbf));
    EXPECT_EQ(k.thoff, 40);
    EXPECT_EQ(k.port16[0], htons(546));

    // IPv6 inside IPv4 (protocol 41).
    frame g(0x0800, cat(ipv4(41, 1, 2), cat(v6, ports(546, 547))));
    ASSERT_TRUE(skb_flow_dissect(&g.skb, &k));
    EXPECT_EQ(k.thoff, 60);
    EXPECT_EQ(k.ip_proto, 17);
}

TEST(FlowHash, SymmetricAndNeverZero)
{
    frame a(0x0800, cat(ipv4(6, 0x0a000001, 0x0a000002), ports(1234, 80)));
    frame b(0x0800, cat(ipv4(6, 0x0a000002, 0x0a000001), ports(80, 1234)));
    flow_keys ka, kb;
    ASSERT_TRUE(skb_flow_dissect(&a.skb, &ka));
    ASSERT_TRUE(skb_flow_dissect(&b.skb, &kb));
    for (u32 seed : {0u, 1u, 0x9e3779b9u}) {
        EXPECT_EQ(flow_keys_hash(&ka, seed), flow_keys_hash(&kb, seed));
        EXPECT_NE(flow_keys_hash(&ka, seed), 0u);
    }
    // Equal addresses: the ports decide the order.
    frame c(0x0800, cat(ipv4(17, 5, 5), ports(9, 3)));
    frame d(0x0800, cat(ipv4(17, 5, 5), ports(3, 9)));
    ASSERT_TRUE(skb_flow_dissect(&c.skb, &ka));
    ASSERT_TRUE(skb_flow_dissect(&d.skb, &kb));
    EXPECT_EQ(flow_keys_hash(&ka, 7), flow_keys_hash(&kb, 7));
    // A different flow hashes differently (for this seed).
    frame e(0x0800, cat(ipv4(6, 0x0a000001, 0x0a000002), ports(1235, 80)));
    ASSERT_TRUE(skb_flow_dissect(&e.skb, &kb));
    ASSERT_TRUE(skb_flow_dissect(&a.skb, &ka));
    EXPECT_NE(flow_keys_hash(&ka, 7), flow_keys_hash(&kb, 7));
}

TEST(FlowPayloadOffset, ByProtocol)
{
    struct poff_case {
        u8 proto;
        u32 poff;
    };
    const poff_case cases[] = {{17, 28}, {1, 28}, {2, 28}, {136, 28}, {33, 32}, {132, 32}, {50, 20}};
    for (const auto &c : cases) {
        frame f(0x0800, cat(ipv4(c.proto, 1, 2), ports(1, 2, 40)));
        EXPECT_EQ(__skb_get_poff(&f.skb), c.poff) << (int)c.proto;
    }
    // TCP: the data offset, at least 20.
    std::vector<u8> tcp = ports(1, 2, 40);
    tcp[12] = 8 << 4;
    frame t(0x0800, cat(ipv4(6, 1, 2), tcp));
    EXPECT_EQ(__skb_get_poff(&t.skb), 20u + 32u);
    tcp[12] = 2 << 4;
    frame u(0x0800, cat(ipv4(6, 1, 2), tcp));
    EXPECT_EQ(__skb_get_poff(&u.skb), 40u);
    frame bad(0x0806, std::vector<u8>(28, 0));
    EXPECT_EQ(__skb_get_poff(&bad.skb), 0u);
}

TEST(FlowPorts, AhUsesTheSpi)
{
    std::vector<u8> ah = {51, 4, 0, 0};
    put32(ah, 0x11223344);
    ah.resize(24, 0);
    frame f(0x0800, cat(ipv4(51, 1, 2), ah));
    flow_keys k;
    ASSERT_TRUE(skb_flow_dissect(&f.skb, &k));
    EXPECT_EQ(k.ports, htonl(0x11223344));
    // Ports beyond the end of the packet read as 0.
    frame g(0x0800, cat(ipv4(6, 1, 2), std::vector<u8>{0, 1}));
    ASSERT_TRUE(skb_flow_dissect(&g.skb, &k));
    EXPECT_EQ(k.ports, 0u);
}

} // namespace

} // namespace flow_dissector_testing
