// IPv6 SYN cookies: the MSS table, encode and check across the counter's
// steps (age 2 refused), the IPv6 hash covering every word of both
// addresses, and the table's round trip at each index.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "host_support.h"

#include "../../net/ipv4/syncookie_math.h"

namespace {

struct secrets {
    u32 s[2][syncookie::SECRET_WORDS];
    explicit secrets(unsigned seed)
    {
        std::mt19937 rng(seed);
        for (auto &row : s)
            for (u32 &w : row)
                w = rng();
    }
};

struct conn6 {
    __be32 saddr[4], daddr[4];
    __be16 sport, dport;
    u32 isn;
};

// fe80::1 -> 2001:db8::2, ports 12345 -> 80 in network order
const conn6 kConn = {{0x000080fe, 0, 0, 0x01000000}, {0xb80d0120, 0, 0, 0x02000000}, 0x3930, 0x5000, 0x89abcdef};

u32 make(const secrets &sec, const conn6 &k, u32 count, u32 idx)
{
    return syncookie::encode6(sec.s, k.saddr, k.daddr, k.sport, k.dport, k.isn, count, idx);
}

u32 check(const secrets &sec, const conn6 &k, u32 cookie, u32 count)
{
    return syncookie::check6(sec.s, cookie, k.saddr, k.daddr, k.sport, k.dport, k.isn, count);
}

TEST(Tcp6Syncookie, MssTable)
{
    struct row {
        u16 offered;
        u16 used;
    };
    // An offer below the smallest entry still gets it: a cookie never
    // refuses a connection for its MSS.
    const row rows[] = {{536, 1220},  {1220, 1220}, {1419, 1220}, {1420, 1420}, {1439, 1420},
                        {1440, 1440}, {1460, 1440}, {8939, 1440}, {8940, 8940}, {9000, 8940},
                        {65535, 8940}};
    for (const row &r : rows)
        EXPECT_EQ(syncookie::MSSTAB6[syncookie::mss_index6(r.offered)], r.used) << r.offered;
}

TEST(Tcp6Syncookie, AgeAndIndexRoundTrip)
{
    const secrets sec(11);
    struct row {
        u32 made, now;
        bool ok;
    };
    const row rows[] = {
        {0, 0, true},       {0, 1, true},        {0, 2, false},          {0, 3, false},
        {500, 499, false},  // made in the future
        {255, 256, true},   {255, 257, false},   {0xffffffff, 0, true},  {0xfffffffe, 0, false},
        {9, 9 + 256, false}, // a whole cycle of the counter's 8 bits later
    };
    for (const row &r : rows)
        for (u32 idx = 0; idx < 4; idx++) {
            const u32 got = check(sec, kConn, make(sec, kConn, r.made, idx), r.now);
            if (r.ok)
                EXPECT_EQ(got, idx) << r.made << "->" << r.now;
            else
                EXPECT_GT(got, 3u) << r.made << "->" << r.now;
        }
}

TEST(Tcp6Syncookie, EveryAddressWordIsHashed)
{
    // A hash that skipped a word of either address (the IPv4 layout has
    // one word each) would accept the cookie for another peer.
    const secrets sec(12);
    const u32 now = 77;
    const u32 c = make(sec, kConn, now, 1);
    ASSERT_EQ(check(sec, kConn, c, now), 1u);
    for (int w = 0; w < 8; w++) {
        conn6 k = kConn;
        __be32 *word = w < 4 ? &k.saddr[w] : &k.daddr[w - 4];
        *word ^= 0x00010000;
        EXPECT_GT(check(sec, k, c, now), 3u) << "word " << w;
    }
    struct row {
        const char *what;
        conn6 k;
    };
    const row rows[] = {
        {"source port", {{kConn.saddr[0], 0, 0, kConn.saddr[3]}, {kConn.daddr[0], 0, 0, kConn.daddr[3]},
                         (__be16)(kConn.sport + 1), kConn.dport, kConn.isn}},
        {"destination port", {{kConn.saddr[0], 0, 0, kConn.saddr[3]}, {kConn.daddr[0], 0, 0, kConn.daddr[3]},
                              kConn.sport, (__be16)(kConn.dport ^ 1), kConn.isn}},
        {"client ISN", {{kConn.saddr[0], 0, 0, kConn.saddr[3]}, {kConn.daddr[0], 0, 0, kConn.daddr[3]},
                        kConn.sport, kConn.dport, kConn.isn + 0x10000}},
    };
    for (const row &r : rows)
        EXPECT_GT(check(sec, r.k, c, now), 3u) << r.what;
    const secrets other(13);
    EXPECT_GT(check(other, kConn, c, now), 3u) << "another secret";
}

TEST(Tcp6Syncookie, RandomPeersRoundTrip)
{
    const secrets sec(14);
    std::mt19937 rng(15);
    int forged_ok = 0;
    for (int i = 0; i < 2000; i++) {
        conn6 k;
        for (int w = 0; w < 4; w++) {
            k.saddr[w] = rng();
            k.daddr[w] = rng();
        }
        k.sport = (__be16)rng();
        k.dport = (__be16)rng();
        k.isn = rng();
        const u32 made = rng();
        const u32 idx = rng() % 4;
        ASSERT_EQ(check(sec, k, make(sec, k, made, idx), made + (i & 1)), idx);
        if (check(sec, k, rng(), made) <= 3)
            forged_ok++;
    }
    EXPECT_LE(forged_ok, 1);
}

} // namespace
