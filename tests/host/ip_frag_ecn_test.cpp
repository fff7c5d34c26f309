// The ECN codepoints of a reassembled datagram, for every set of
// codepoints its fragments may have carried.
#include <gtest/gtest.h>

#include <tovix/inet_frag.h>

namespace ip_frag_ecn_testing {

namespace {

constexpr u8 NOT_ECT = 0, ECT_1 = 1, ECT_0 = 2, CE = 3; // the tos field's low bits
constexpr u8 INVALID = 0xff;

u8 seen(std::initializer_list<u8> tos_values)
{
    u8 set = 0;
    for (u8 tos : tos_values)
        set |= ip4_frag_ecn(tos);
    return set;
}

struct ecn_case {
    std::initializer_list<u8> fragments;
    u8 result;
};

} // namespace

TEST(IpFragEcn, CodepointBitsFollowTheTosField)
{
    EXPECT_EQ(ip4_frag_ecn(0x00 | NOT_ECT), IPFRAG_ECN_NOT_ECT);
    EXPECT_EQ(ip4_frag_ecn(0x10 | ECT_1), IPFRAG_ECN_ECT_1);
    EXPECT_EQ(ip4_frag_ecn(0xb8 | ECT_0), IPFRAG_ECN_ECT_0);
    EXPECT_EQ(ip4_frag_ecn(0xfc | CE), IPFRAG_ECN_CE);
}

TEST(IpFragEcn, CombinedCodepoints)
{
    const ecn_case cases[] = {
        // uniform datagrams keep their first fragment's field
        {{NOT_ECT, NOT_ECT}, 0},
        {{ECT_0, ECT_0}, 0},
        {{ECT_1}, 0},
        {{CE, CE}, 0},
        {{ECT_0, ECT_1}, 0},
        // a congestion mark on any ECN-capable fragment marks the datagram
        {{ECT_0, CE}, CE},
        {{CE, ECT_1}, CE},
        {{ECT_0, ECT_1, CE}, CE},
        // not-ECT mixed with anything ECN-capable is a rewritten field
        {{NOT_ECT, CE}, INVALID},
        {{NOT_ECT, ECT_0}, INVALID},
        {{ECT_1, NOT_ECT}, INVALID},
        {{NOT_ECT, ECT_0, ECT_1}, INVALID},
        {{NOT_ECT, CE, ECT_1}, INVALID},
        {{NOT_ECT, CE, ECT_0}, INVALID},
        {{NOT_ECT, ECT_0, ECT_1, CE}, INVALID},
    };
    for (const ecn_case &c : cases) {
        u8 set = seen(c.fragments);
        EXPECT_EQ(ip_frag_ecn_table[set], c.result) << "set " << int(set);
    }
    // Nothing seen yet (no fragment) changes nothing.
    EXPECT_EQ(ip_frag_ecn_table[0], 0);
}

} // namespace ip_frag_ecn_testing
