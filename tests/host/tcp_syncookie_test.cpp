// SYN cookie arithmetic: the MSS table, encode and check round trips at
// every MSS index and across the wrap of the minute counter, the age
// limit, tampered cookies and connections, and the option bits carried in
// the SYN-ACK timestamp.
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
        for (auto &part : s)
            for (u32 &w : part)
                w = rng();
    }
};

struct conn {
    __be32 saddr, daddr;
    __be16 sport, dport;
    u32 isn;
};

const conn kConn = {0x0100007f, 0x0200007f, 0x3930, 0x8913, 0xdeadbeef};

TEST(TcpSyncookie, MssTable)
{
    struct row {
        u16 offered;
        unsigned idx;
    };
    // Below the smallest entry the smallest is still used: a cookie never
    // refuses a connection for its MSS.
    const row rows[] = {{0, 0},     {500, 0},     {536, 0},  {1299, 0}, {1300, 1},
                        {1400, 1},  {1439, 1},    {1440, 2}, {1459, 2}, {1460, 3},
                        {9000, 3},  {65535, 3}};
    for (const row &r : rows) {
        EXPECT_EQ(syncookie::mss_index(r.offered), r.idx) << r.offered;
        EXPECT_LE(syncookie::MSSTAB[r.idx], r.offered < 536 ? 536 : r.offered) << r.offered;
    }
}

TEST(TcpSyncookie, RoundTripEveryIndexAndAge)
{
    const secrets sec(1);
    struct row {
        u32 made;  // minute counter at the SYN
        u32 now;   // at the ACK
        bool ok;
    };
    const row rows[] = {
        {0, 0, true},         {0, 1, true},          {0, 2, false},       {0, 3, false},
        {100, 100, true},     {100, 101, true},      {100, 102, false},   {100, 99, false}, // from the future
        {255, 256, true},     {255, 257, false},     {0xffffffff, 0, true}, {0xfffffffe, 0, false},
        {7, 7 + 256, false},  // a whole cycle of the 8-bit field later
    };
    for (const row &r : rows)
        for (u32 idx = 0; idx < 4; idx++) {
            const u32 c = syncookie::encode(sec.s, kConn.saddr, kConn.daddr, kConn.sport, kConn.dport, kConn.isn,
                                            r.made, idx);
            const u32 got =
                syncookie::check(sec.s, c, kConn.saddr, kConn.daddr, kConn.sport, kConn.dport, kConn.isn, r.now);
            if (r.ok)
                EXPECT_EQ(got, idx) << r.made << "->" << r.now;
            else
                EXPECT_GT(got, 3u) << r.made << "->" << r.now;
        }
}

TEST(TcpSyncookie, TamperedCookiesAndConnectionsFail)
{
    const secrets sec(2);
    const u32 now = 1000;
    const u32 c = syncookie::encode(sec.s, kConn.saddr, kConn.daddr, kConn.sport, kConn.dport, kConn.isn, now, 2);
    struct row {
        const char *what;
        u32 cookie;
        conn k;
    };
    const row rows[] = {
        {"other source", c, {kConn.saddr + 1, kConn.daddr, kConn.sport, kConn.dport, kConn.isn}},
        {"other destination", c, {kConn.saddr, kConn.daddr ^ 0x100, kConn.sport, kConn.dport, kConn.isn}},
        {"other source port", c, {kConn.saddr, kConn.daddr, (__be16)(kConn.sport + 1), kConn.dport, kConn.isn}},
        {"other destination port", c, {kConn.saddr, kConn.daddr, kConn.sport, (__be16)(kConn.dport ^ 1), kConn.isn}},
        // The client ISN and the index are both added in: a shift by less
        // than the table's size moves the index, it does not break the hash.
        {"other client ISN", c, {kConn.saddr, kConn.daddr, kConn.sport, kConn.dport, kConn.isn + 0x10000}},
        {"index out of the table", c + 16, kConn},
        {"bit 20 flipped", c ^ (1u << 20), kConn},
    };
    // A forged value passes only when its 24 hashed bits land on one of
    // four indexes: 4 in 2^24, so a handful of fixed rows never do.
    for (const row &r : rows)
        EXPECT_GT(syncookie::check(sec.s, r.cookie, r.k.saddr, r.k.daddr, r.k.sport, r.k.dport, r.k.isn, now), 3u)
            << r.what;
    // And another secret does not validate this one's cookies.
    const secrets other(3);
    EXPECT_GT(syncookie::check(other.s, c, kConn.saddr, kConn.daddr, kConn.sport, kConn.dport, kConn.isn, now), 3u);
}

TEST(TcpSyncookie, RandomConnectionsRoundTrip)
{
    const secrets sec(4);
    std::mt19937 rng(5);
    int forged_ok = 0;
    for (int i = 0; i < 2000; i++) {
        const conn k = {rng(), rng(), (__be16)rng(), (__be16)rng(), rng()};
        const u32 made = rng();
        const u32 idx = rng() % 4;
        const u32 c = syncookie::encode(sec.s, k.saddr, k.daddr, k.sport, k.dport, k.isn, made, idx);
        ASSERT_EQ(syncookie::check(sec.s, c, k.saddr, k.daddr, k.sport, k.dport, k.isn, made + (i & 1)), idx);
        if (syncookie::check(sec.s, rng(), k.saddr, k.daddr, k.sport, k.dport, k.isn, made) <= 3)
            forged_ok++;
    }
    EXPECT_LE(forged_ok, 1);
}

TEST(TcpSyncookie, TimestampOptionBits)
{
    struct row {
        u32 now;
        u32 options;
        u32 want;
    };
    const row rows[] = {
        // the low bits carry the options; the rest is the clock
        {0x12345650, 0x0f, 0x1234564f},
        {0x123456ff, 0x3f, 0x123456ff},
        {0x123456c7, 0x07, 0x123456c7},
        // options above the clock's own low bits: the previous 64-tick
        // period, so the value never lies ahead of the clock
        {0x12345641, 0x27, 0x12345627},
        {0x00000040, 0x3f, 0x0000003f},
    };
    for (const row &r : rows) {
        const u32 ts = syncookie::pack_timestamp(r.now, r.options);
        EXPECT_EQ(ts, r.want) << std::hex << r.now << " " << r.options;
        EXPECT_LE(ts, r.now);
        EXPECT_EQ(ts & syncookie::TSMASK, r.options);
    }
}

} // namespace
