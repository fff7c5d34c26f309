// The IPv6 options parser and the header-chain walks, compiled from the
// kernel's own file, over crafted headers: padding runs (seven Pad1 pass,
// eight fail), PadN with data, options and headers that overrun, the four
// actions of an unknown option's two high bits (to a unicast and to a
// multicast destination), a known option's handler; then the walk to the
// upper-layer header over complete, truncated and fragmented chains.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_widths.h"

#include <tovix/errno.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/ipv6.h>

namespace {

struct param_prob_sent {
    int code;
    int pos;
};
std::vector<param_prob_sent> g_param_probs;
int g_freed;
std::vector<int> g_handled; // option offsets the known-type handler saw
bool g_handler_result = true;

} // namespace

// What the parser calls in the rest of the stack, as seen here.
extern "C" {
void icmpv6_param_prob(struct sk_buff *, u8 code, int pos) { g_param_probs.push_back({code, pos}); }
void kfree_skb(struct sk_buff *) { g_freed++; }
}

namespace {

bool record_option(struct sk_buff *, int optoff)
{
    g_handled.push_back(optoff);
    return g_handler_result;
}

const struct tlvtype_proc procs[] = {
    {IPV6_TLV_ROUTERALERT, record_option},
    {-1, nullptr},
};

const unsigned char UNICAST[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const unsigned char MULTICAST[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A received packet: the IPv6 header, then an options header (next
// header and length bytes, then `opts`), all linear; `hdrlen` may claim
// more than the buffer has.
struct rx_packet {
    alignas(8) unsigned char buf[256];
    struct sk_buff skb;

    rx_packet(const std::vector<unsigned char> &opts, const unsigned char *daddr, int hdrlen = -1)
    {
        memset(buf, 0, sizeof(buf));
        memset(&skb, 0, sizeof(skb));
        auto *ip6 = reinterpret_cast<struct ipv6hdr *>(buf);
        ip6->version = 6;
        ip6->nexthdr = NEXTHDR_HOP;
        memcpy(&ip6->daddr, daddr, 16);
        size_t len = 2 + opts.size();
        buf[40] = NEXTHDR_NONE;
        buf[41] = (unsigned char)(hdrlen >= 0 ? hdrlen : (int)(len / 8) - 1);
        memcpy(buf + 42, opts.data(), opts.size());
        skb.head = skb.data = buf;
        skb.len = (unsigned int)(40 + len);
        skb.network_header = 0;
        skb.transport_header = 40;
        skb_set_tail_pointer(&skb, (int)skb.len);
    }
};

enum class verdict { accepted, dropped, answered, handler_stopped };

struct tlv_case {
    const char *what;
    std::vector<unsigned char> opts; // after the 2-byte head; 2 + size is a multiple of 8
    const unsigned char *daddr;
    verdict want;
    int pointer;                  // parameter problem pointer when answered
    std::vector<int> handled = {}; // offsets the router-alert handler saw
};

TEST(Ipv6TlvParser, PaddingOverrunsAndUnknownOptions)
{
    const std::vector<unsigned char> RA = {IPV6_TLV_ROUTERALERT, 2, 0, 0};
    auto cat = [](std::initializer_list<std::vector<unsigned char>> parts) {
        std::vector<unsigned char> v;
        for (auto &p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const std::vector<unsigned char> pad1x7(7, 0), pad1x8(8, 0), pad1x6(6, 0);
    const tlv_case cases[] = {
        {"six Pad1", pad1x6, UNICAST, verdict::accepted, 0},
        {"seven Pad1, then an option", cat({pad1x7, RA, {1, 1, 0}}), UNICAST, verdict::accepted, 0, {49}},
        {"eight Pad1", cat({pad1x8, RA, {0, 0}}), UNICAST, verdict::dropped, 0},
        {"PadN of four zero bytes", {1, 4, 0, 0, 0, 0}, UNICAST, verdict::accepted, 0},
        {"PadN with a non-zero byte", {1, 4, 0, 0, 7, 0}, UNICAST, verdict::dropped, 0},
        {"Pad1 then PadN past seven", {0, 0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, UNICAST, verdict::dropped, 0},
        {"padding resets after an option", cat({{1, 4, 0, 0, 0, 0}, RA, {1, 2, 0, 0}}), UNICAST,
         verdict::accepted, 0, {48}},
        {"option length past the header", {IPV6_TLV_ROUTERALERT, 10, 0, 0, 0, 0}, UNICAST, verdict::dropped, 0},
        {"PadN length past the header", {1, 5, 0, 0, 0, 0}, UNICAST, verdict::dropped, 0},
        {"a type byte alone at the end", {0, 0, 0, 0, 0, IPV6_TLV_ROUTERALERT}, UNICAST, verdict::dropped, 0},
        {"known option handled", cat({RA, {1, 0}}), UNICAST, verdict::accepted, 0, {42}},
        {"unknown 00: skipped", {0x1E, 2, 9, 9, 1, 0}, UNICAST, verdict::accepted, 0},
        {"unknown 01: dropped", {0x5E, 2, 9, 9, 1, 0}, UNICAST, verdict::dropped, 0},
        {"unknown 10: answered", {1, 0, 0x9E, 2, 9, 9}, UNICAST, verdict::answered, 44},
        {"unknown 10 to a group: answered", {1, 0, 0x9E, 2, 9, 9}, MULTICAST, verdict::answered, 44},
        {"unknown 11: answered", {0xDE, 2, 9, 9, 1, 0}, UNICAST, verdict::answered, 42},
        {"unknown 11 to a group: dropped", {0xDE, 2, 9, 9, 1, 0}, MULTICAST, verdict::dropped, 0},
    };
    for (const tlv_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ((2 + c.opts.size()) % 8, 0u);
        g_param_probs.clear();
        g_handled.clear();
        g_freed = 0;
        rx_packet p(c.opts, c.daddr);
        bool ok = ip6_parse_tlv(procs, &p.skb);
        EXPECT_EQ(ok, c.want == verdict::accepted);
        EXPECT_EQ(g_freed, c.want == verdict::dropped ? 1 : 0);
        if (c.want == verdict::answered) {
            ASSERT_EQ(g_param_probs.size(), 1u);
            EXPECT_EQ(g_param_probs[0].code, ICMPV6_UNK_OPTION);
            EXPECT_EQ(g_param_probs[0].pos, c.pointer);
        } else {
            EXPECT_TRUE(g_param_probs.empty());
        }
        EXPECT_EQ(g_handled, c.handled);
    }
}

TEST(Ipv6TlvParser, HandlerThatRefusesStopsTheWalk)
{
    g_handler_result = false;
    g_freed = 0;
    g_handled.clear();
    // The handler frees the packet itself; the parser must neither free it
    // again nor look at the options after it.
    rx_packet p({IPV6_TLV_ROUTERALERT, 2, 0, 0, 0x9E, 0}, UNICAST);
    EXPECT_FALSE(ip6_parse_tlv(procs, &p.skb));
    EXPECT_EQ(g_freed, 0);
    EXPECT_EQ(g_handled, std::vector<int>{42});
    g_handler_result = true;
}

TEST(Ipv6TlvParser, HeaderLongerThanThePacketIsDropped)
{
    g_freed = 0;
    g_handled.clear();
    rx_packet p({IPV6_TLV_ROUTERALERT, 2, 0, 0, 1, 0}, UNICAST, /*hdrlen=*/3);
    EXPECT_FALSE(ip6_parse_tlv(procs, &p.skb));
    EXPECT_EQ(g_freed, 1);
    EXPECT_TRUE(g_handled.empty());
}

// ---- header walks

struct chain_packet {
    alignas(8) unsigned char buf[256];
    struct sk_buff skb;

    // `chain` follows a 40-byte IPv6 header whose next header is `first`.
    chain_packet(u8 first, const std::vector<unsigned char> &chain)
    {
        memset(buf, 0, sizeof(buf));
        memset(&skb, 0, sizeof(skb));
        auto *ip6 = reinterpret_cast<struct ipv6hdr *>(buf);
        ip6->version = 6;
        ip6->nexthdr = first;
        memcpy(buf + 40, chain.data(), chain.size());
        skb.head = skb.data = buf;
        skb.len = (unsigned int)(40 + chain.size());
        skb.network_header = 0;
        skb_set_tail_pointer(&skb, (int)skb.len);
    }
};

struct walk_case {
    const char *what;
    u8 first;
    std::vector<unsigned char> chain;
    int offset;   // ipv6_skip_exthdr's result
    u8 nexthdr;   // and the header found (when offset >= 0)
    u16 frag_off; // host order
};

TEST(Ipv6HeaderWalk, SkipToTheUpperLayerHeader)
{
    const std::vector<unsigned char> udp(8, 0);
    auto hop = [](u8 next) { return std::vector<unsigned char>{next, 0, 1, 4, 0, 0, 0, 0}; };
    auto frag = [](u8 next, u16 off) {
        return std::vector<unsigned char>{next, 0, (unsigned char)(off >> 8), (unsigned char)off, 1, 2, 3, 4};
    };
    auto cat = [](std::initializer_list<std::vector<unsigned char>> parts) {
        std::vector<unsigned char> v;
        for (auto &p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const std::vector<unsigned char> ah = {NEXTHDR_UDP, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; // (1 + 2) * 4 bytes
    const walk_case cases[] = {
        {"no extension header", NEXTHDR_UDP, udp, 40, NEXTHDR_UDP, 0},
        {"hop-by-hop, destination options", NEXTHDR_HOP, cat({hop(NEXTHDR_DEST), hop(NEXTHDR_UDP), udp}), 56,
         NEXTHDR_UDP, 0},
        {"authentication header counts in 4-byte units", NEXTHDR_AUTH, cat({ah, udp}), 52, NEXTHDR_UDP, 0},
        {"first fragment: the walk goes on", NEXTHDR_FRAGMENT, cat({frag(NEXTHDR_UDP, IP6_MF), udp}), 48,
         NEXTHDR_UDP, IP6_MF},
        {"later fragment: the walk stops at it", NEXTHDR_FRAGMENT,
         cat({frag(NEXTHDR_DEST, 1448 | IP6_MF), hop(NEXTHDR_UDP)}), 40, NEXTHDR_FRAGMENT, 1448 | IP6_MF},
        {"no next header", NEXTHDR_HOP, hop(NEXTHDR_NONE), -1, 0, 0},
        {"chain cut inside a header's head", NEXTHDR_HOP, cat({hop(NEXTHDR_DEST), {NEXTHDR_UDP}}), -1, 0, 0},
        {"chain cut inside a fragment header", NEXTHDR_FRAGMENT, {NEXTHDR_UDP, 0, 0}, -1, 0, 0},
    };
    for (const walk_case &c : cases) {
        SCOPED_TRACE(c.what);
        chain_packet p(c.first, c.chain);
        u8 nexthdr = c.first;
        __be16 frag_off = 0xffff;
        int off = ipv6_skip_exthdr(&p.skb, 40, &nexthdr, &frag_off);
        EXPECT_EQ(off, c.offset);
        if (c.offset >= 0) {
            EXPECT_EQ(nexthdr, c.nexthdr);
            EXPECT_EQ(ntohs(frag_off), c.frag_off);
        }
    }
}

TEST(Ipv6HeaderWalk, FindOptionAndHeader)
{
    // Hop-by-hop with Pad1, PadN, then a router alert at offset 45.
    chain_packet p(NEXTHDR_HOP, {NEXTHDR_ROUTING, 1, 0, 1, 1, 0, IPV6_TLV_ROUTERALERT, 2, 0, 0, 1, 4, 0, 0, 0, 0,
                                 // a spent routing header, then UDP
                                 NEXTHDR_UDP, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ipv6_find_tlv(&p.skb, 40, IPV6_TLV_ROUTERALERT), 46);
    EXPECT_EQ(ipv6_find_tlv(&p.skb, 40, IPV6_TLV_JUMBO), -1);

    unsigned int off = 0;
    EXPECT_EQ(ipv6_find_hdr(&p.skb, &off, NEXTHDR_ROUTING, nullptr, nullptr), NEXTHDR_ROUTING);
    EXPECT_EQ(off, 56u);
    off = 0;
    int flags = IP6_FH_F_SKIP_RH;
    EXPECT_EQ(ipv6_find_hdr(&p.skb, &off, NEXTHDR_ROUTING, nullptr, &flags), -ENOENT);
    off = 0;
    EXPECT_EQ(ipv6_find_hdr(&p.skb, &off, -1, nullptr, nullptr), NEXTHDR_UDP);
    EXPECT_EQ(off, 64u);

    // An option whose length runs past its header is not found.
    chain_packet q(NEXTHDR_HOP, {NEXTHDR_UDP, 0, 1, 9, IPV6_TLV_ROUTERALERT, 2, 0, 0});
    EXPECT_EQ(ipv6_find_tlv(&q.skb, 40, IPV6_TLV_ROUTERALERT), -1);
}

} // namespace
