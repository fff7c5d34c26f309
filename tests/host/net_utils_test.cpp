// The network core's address parsers against tables of texts, and the
// incremental checksum update against recomputation from scratch.
#include <gtest/gtest.h>

#include <cstring>

#include <tovix/checksum.h>
#include <tovix/inet.h>
#include <tovix/skbuff.h>

namespace net_utils_testing {

namespace {

struct v4_case {
    const char *text;
    int delim;
    int ok;
    u8 addr[4];
    int stop; // where parsing stopped (index into text)
};

TEST(In4Pton, Table)
{
    const v4_case cases[] = {
        {"1.2.3.4", -1, 1, {1, 2, 3, 4}, 7},
        {"010.001.000.001", -1, 1, {10, 1, 0, 1}, 15},
        {"255.255.255.255", '\0', 1, {255, 255, 255, 255}, 15},
        {"1.2.3", -1, 0, {}, 5},
        {"1.2.3.4.5", -1, 0, {}, 7},
        {"256.1.1.1", -1, 0, {}, 2},
        {"1..2.3", -1, 0, {}, 2},
        {"1.2.3.4,rest", ',', 1, {1, 2, 3, 4}, 7},
        {"1.2.3.4:80", ',', 1, {1, 2, 3, 4}, 7},
        {"1.2.3.4 x", -1, 1, {1, 2, 3, 4}, 7},
        {"1.2.3.4 x", ',', 0, {}, 7},
        {"1.2.3.a", -1, 0, {}, 6},
        {"", -1, 0, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        u8 out[4] = {9, 9, 9, 9};
        const char *end = nullptr;
        EXPECT_EQ(in4_pton(c.text, -1, out, c.delim, &end), c.ok);
        EXPECT_EQ(end - c.text, c.stop);
        if (c.ok) {
            EXPECT_EQ(memcmp(out, c.addr, 4), 0);
        } else {
            EXPECT_EQ(out[0], 9) << "failure leaves dst alone";
        }
    }
    // The given length ends the text.
    u8 out[4];
    EXPECT_EQ(in4_pton("1.2.3.45", 7, out, -1, nullptr), 1);
    EXPECT_EQ(out[3], 4);
}

struct v6_case {
    const char *text;
    int ok;
    u8 addr[16];
};

TEST(In6Pton, Table)
{
    const v6_case cases[] = {
        {"::", 1, {}},
        {"::1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"fe80::1:2", 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
        {"2001:db8:0:0:1:0:0:1", 1, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
        {"::ffff:192.0.2.128", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 128}},
        {"1:2:3:4:5:6:1.2.3.4", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
        {"1::", 1, {0, 1}},
        {"1::2::3", 0, {}},
        {"12345::", 0, {}},
        {"1:2:3:4:5:6:7", 0, {}},
        {"1:2:3:4:5:6:7:8:9", 0, {}},
        {"1:2:3:4:5:6:7:8::", 0, {}},
        {":1::", 0, {}},
        {"1:", 0, {}},
        {"g::", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        u8 out[16];
        EXPECT_EQ(in6_pton(c.text, -1, out, -1, nullptr), c.ok);
        if (c.ok) {
            EXPECT_EQ(memcmp(out, c.addr, 16), 0);
        }
    }
    // A delimiter ends the address and end points at it.
    u8 out[16];
    const char *end;
    const char *text = "fe80::1%eth0";
    EXPECT_EQ(in6_pton(text, -1, out, '%', &end), 1);
    EXPECT_EQ(end - text, 7);
}

TEST(InAton, LenientParts)
{
    EXPECT_EQ(in_aton("10.1"), htonl(0x0a010000));
    EXPECT_EQ(in_aton("192.168.1.2"), htonl(0xc0a80102));
    EXPECT_EQ(in_aton("1.2.3.4\n"), htonl(0x01020304));
    // A part above 255 spills into the byte before it.
    EXPECT_EQ(in_aton("1.2.3.256"), htonl(0x01020300 | 256));
}

// A UDP datagram over IPv4: header 8 bytes then payload; the checksum
// covers the pseudo-header too.
struct udp_packet {
    __be32 saddr, daddr;
    u8 bytes[8 + 13];
    __sum16 full_csum() const
    {
        u8 copy[sizeof(bytes)];
        memcpy(copy, bytes, sizeof(bytes));
        copy[6] = copy[7] = 0;
        return csum_tcpudp_magic(saddr, daddr, sizeof(bytes), 17, csum_partial(copy, sizeof(copy), 0));
    }
    __sum16 stored() const
    {
        __sum16 v;
        memcpy(&v, bytes + 6, 2);
        return v;
    }
    void store(__sum16 v) { memcpy(bytes + 6, &v, 2); }
};

udp_packet make_udp()
{
    udp_packet p{};
    p.saddr = htonl(0x0a000001);
    p.daddr = htonl(0xc0a80105);
    for (unsigned i = 0; i < sizeof(p.bytes); i++)
        p.bytes[i] = (u8)(i * 29 + 3);
    p.bytes[4] = 0;
    p.bytes[5] = sizeof(p.bytes);
    p.store(p.full_csum());
    return p;
}

TEST(InetProtoCsumReplace4, MatchesRecomputation)
{
    const __be32 news[] = {htonl(0x0a000002), htonl(0xffffffff), htonl(0), htonl(0x7f000001)};
    for (__be32 to : news) {
        // Software checksum: the stored sum follows the new address.
        udp_packet p = make_udp();
        sk_buff skb{};
        skb.ip_summed = SKB_CSUM_NONE;
        __sum16 sum = p.stored();
        inet_proto_csum_replace4(&sum, &skb, p.saddr, to, true);
        p.saddr = to;
        EXPECT_EQ(csum_fold(~csum_unfold(sum)), csum_fold(~csum_unfold(p.full_csum())));

        // A field outside the pseudo-header (the port pair as one word).
        udp_packet q = make_udp();
        __be32 oldports, newports = htonl(0x12345678);
        memcpy(&oldports, q.bytes, 4);
        __sum16 s2 = q.stored();
        inet_proto_csum_replace4(&s2, &skb, oldports, newports, false);
        memcpy(q.bytes, &newports, 4);
        EXPECT_EQ(csum_fold(~csum_unfold(s2)), csum_fold(~csum_unfold(q.full_csum())));
    }
}

TEST(InetProtoCsumReplace4, PartialAndCompleteSums)
{
    udp_packet p = make_udp();
    __be32 to = htonl(0x0a0000fe);

    // Left to the device: the stored value is the uncomplemented pseudo-header sum.
    sk_buff skb{};
    skb.ip_summed = SKB_CSUM_PARTIAL;
    __sum16 pseudo = (__sum16)~csum_tcpudp_magic(p.saddr, p.daddr, sizeof(p.bytes), 17, 0);
    inet_proto_csum_replace4(&pseudo, &skb, p.saddr, to, true);
    __sum16 want = (__sum16)~csum_tcpudp_magic(to, p.daddr, sizeof(p.bytes), 17, 0);
    EXPECT_EQ(csum_fold(~csum_unfold(pseudo)), csum_fold(~csum_unfold(want)));
    // Not a pseudo-header field: nothing to do.
    __sum16 keep = pseudo;
    inet_proto_csum_replace4(&keep, &skb, 1, 2, false);
    EXPECT_EQ(keep, pseudo);

    // A full receive sum covers the datagram, checksum field included: it
    // follows the field's change.
    sk_buff rx{};
    rx.ip_summed = SKB_CSUM_COMPLETE;
    rx.csum = csum_partial(p.bytes, sizeof(p.bytes), 0);
    __sum16 sum = p.stored();
    inet_proto_csum_replace4(&sum, &rx, p.saddr, to, true);
    p.saddr = to;
    EXPECT_EQ(csum_fold(~csum_unfold(sum)), csum_fold(~csum_unfold(p.full_csum())));
    p.store(sum);
    EXPECT_EQ(csum_fold(rx.csum), csum_fold(csum_partial(p.bytes, sizeof(p.bytes), 0)));
}

} // namespace

} // namespace net_utils_testing
