// IPsec states on the host: the three anti-replay windows (legacy, bitmap,
// extended sequence numbers) over their edges, the output counters at
// their wrap, and the three state hashes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "host_support.h"

#include "../../net/xfrm/xfrm_replay_calc.h"
#include "../../net/xfrm/xfrm_state_hash.h"

namespace {

using namespace xfrm_replay_calc;

// An extended record with room for `words` bitmap words.
struct esn_rec {
    std::vector<u32> mem;
    explicit esn_rec(u32 words, u32 window, u32 seq = 0, u32 seq_hi = 0)
        : mem(6 + words, 0)
    {
        r().bmp_len = words;
        r().replay_window = window;
        r().seq = seq;
        r().seq_hi = seq_hi;
    }
    struct xfrm_replay_state_esn &r() { return *reinterpret_cast<struct xfrm_replay_state_esn *>(mem.data()); }
};

// Legacy window: a table of (received so far, probe, expected miss).
TEST(XfrmReplayLegacy, WindowEdgesAndDuplicates)
{
    struct row {
        std::vector<u32> seen;
        u32 window;
        u32 probe;
        miss want;
    } rows[] = {
        {{100}, 32, 69, miss::none},      // seq - 31, bit clear
        {{100}, 32, 68, miss::window},    // seq - 32
        {{100}, 32, 100, miss::replay},   // the top itself
        {{100, 90}, 32, 90, miss::replay},
        {{100, 90}, 32, 91, miss::none},
        {{100}, 32, 0, miss::zero},
        {{100}, 32, 101, miss::none},
        {{100}, 8, 92, miss::window},
        {{100}, 0, 100, miss::none},      // no window: no check
        {{5, 40}, 32, 5, miss::window},   // a jump past the window forgets the old bits
        {{40, 5}, 32, 9, miss::none},     // old number marked below the window is ignored
        {{100}, 200, 60, miss::window},   // over-wide window acts as 32
    };
    for (const row &c : rows) {
        struct xfrm_replay_state r = {};
        for (u32 s : c.seen)
            if (legacy_check(r, c.window, s) == miss::none)
                legacy_advance(r, c.window, s);
        EXPECT_EQ(legacy_check(r, c.window, c.probe), c.want) << "probe " << c.probe << " window " << c.window;
    }
}

TEST(XfrmReplayLegacy, FailuresCountByKind)
{
    struct xfrm_stats st = {};
    EXPECT_EQ(fail(miss::window, &st), -EINVAL);
    EXPECT_EQ(fail(miss::replay, &st), -EINVAL);
    EXPECT_EQ(fail(miss::replay, &st), -EINVAL);
    EXPECT_EQ(fail(miss::zero, &st), -EINVAL);
    EXPECT_EQ(st.replay_window, 1u);
    EXPECT_EQ(st.replay, 2u);
}

TEST(XfrmReplayLegacy, OutputStopsAtAllOnes)
{
    u32 oseq = 0xFFFFFFFE;
    EXPECT_EQ(legacy_overflow(oseq), 0);
    EXPECT_EQ(oseq, 0xFFFFFFFFu);
    EXPECT_EQ(legacy_overflow(oseq), -EOVERFLOW);
    EXPECT_EQ(oseq, 0xFFFFFFFFu);
    EXPECT_EQ(legacy_overflow(oseq), -EOVERFLOW); // every further packet
}

// Bitmap window of 64 in 2 words: a jump by less than the window clears
// exactly the skipped positions, keeps the rest and sets the new top.
TEST(XfrmReplayBitmap, ClearsOnlySkippedPositions)
{
    esn_rec e(2, 64);
    for (u32 s = 1; s <= 64; s++) {
        ASSERT_EQ(bmp_check(e.r(), s), miss::none);
        bmp_advance(e.r(), s);
    }
    EXPECT_EQ(e.r().bmp[0], 0xFFFFFFFFu);
    EXPECT_EQ(e.r().bmp[1], 0xFFFFFFFFu);
    bmp_advance(e.r(), 74); // skips 65..73 (positions 0..8), sets 74 at 9
    EXPECT_EQ(e.r().bmp[0], 0xFFFFFE00u | (1u << 9));
    EXPECT_EQ(e.r().bmp[1], 0xFFFFFFFFu);
    for (u32 s = 65; s <= 73; s++)
        EXPECT_EQ(bmp_check(e.r(), s), miss::none) << s;
    EXPECT_EQ(bmp_check(e.r(), 74), miss::replay);
    EXPECT_EQ(bmp_check(e.r(), 11), miss::replay); // 74 - 63: the window's last slot, seen
    EXPECT_EQ(bmp_check(e.r(), 20), miss::replay); // seen, still in the window
    EXPECT_EQ(bmp_check(e.r(), 10), miss::window);
    EXPECT_EQ(bmp_check(e.r(), 0), miss::zero);
    bmp_advance(e.r(), 70);
    EXPECT_EQ(bmp_check(e.r(), 70), miss::replay);
    bmp_advance(e.r(), 500); // beyond the window: only the new top remains
    EXPECT_EQ(e.r().bmp[0] | e.r().bmp[1], 1u << ((500 - 1) % 64 - 32));
    EXPECT_EQ(bmp_check(e.r(), 499), miss::none);
}

// The ring against a model: a random stream never disagrees with a set of
// the numbers received, for windows that do and do not fill their words.
TEST(XfrmReplayBitmap, AgreesWithModel)
{
    for (u32 window : {1u, 31u, 32u, 64u, 96u, 128u}) {
        esn_rec e((window + 31) / 32, window);
        std::set<u32> seen;
        u32 top = 0;
        srand(window);
        for (int i = 0; i < 4000; i++) {
            u32 s = top + 8 - (u32)(rand() % (window + 16));
            if ((int)s <= 0)
                s = 1;
            miss want = s > top                ? miss::none
                        : top - s >= window    ? miss::window
                        : seen.count(s)        ? miss::replay
                                               : miss::none;
            ASSERT_EQ(bmp_check(e.r(), s), want) << "window " << window << " seq " << s << " top " << top;
            if (want == miss::none) {
                bmp_advance(e.r(), s);
                seen.insert(s);
                if (s > top)
                    top = s;
            }
        }
    }
}

// ESN: the high-half estimate on both sides of a subspace boundary.
TEST(XfrmReplayEsn, SeqhiAcrossSubspaces)
{
    struct row {
        u32 seq, seq_hi, window, probe, want;
    } rows[] = {
        {0xFFFFFFFF, 3, 64, 5, 4},           // just past the wrap: next subspace
        {0xFFFFFFFF, 3, 64, 0xFFFFFFF0, 3},  // inside the window
        {1000, 3, 64, 5, 4},                 // below the window's bottom: next
        {1000, 3, 64, 990, 3},
        {10, 3, 64, 0xFFFFFFF0, 2},          // window spans the boundary: previous
        {10, 3, 64, 8, 3},
        {10, 3, 64, 100, 3},
    };
    for (const row &c : rows) {
        esn_rec e(2, c.window, c.seq, c.seq_hi);
        EXPECT_EQ(esn_seqhi(e.r(), c.probe), c.want) << std::hex << c.seq << " " << c.probe;
    }
}

TEST(XfrmReplayEsn, CrossingIncrementsSeqHi)
{
    esn_rec e(2, 64, 0xFFFFFFFF, 0);
    e.r().bmp[1] = 1u << 30; // 0xFFFFFFFF received: position (n - 1) mod 64 = 62
    EXPECT_EQ(esn_check(e.r(), 5), miss::none);
    esn_advance(e.r(), 5);
    EXPECT_EQ(e.r().seq, 5u);
    EXPECT_EQ(e.r().seq_hi, 1u);
    EXPECT_EQ(esn_check(e.r(), 5), miss::replay);
    EXPECT_EQ(esn_check(e.r(), 0xFFFFFFFF), miss::replay); // previous subspace, still in window
    EXPECT_EQ(esn_check(e.r(), 0xFFFFFFFE), miss::none);
    EXPECT_EQ(esn_check(e.r(), 3), miss::none);
    esn_advance(e.r(), 0xFFFFFFFE); // late packet of the old subspace: marked, top stays
    EXPECT_EQ(e.r().seq, 5u);
    EXPECT_EQ(e.r().seq_hi, 1u);
    EXPECT_EQ(esn_check(e.r(), 0xFFFFFFFE), miss::replay);
}

TEST(XfrmReplayEsn, ZeroOnlyRefusedAtTheStart)
{
    esn_rec fresh(2, 64, 3, 0);
    EXPECT_EQ(esn_check(fresh.r(), 0), miss::zero);
    esn_rec later(2, 64, 3, 1); // 0 of subspace 1 is a real number
    EXPECT_NE(esn_check(later.r(), 0), miss::zero);
}

TEST(XfrmReplayEsn, OutputCarriesIntoHighHalfThenOverflows)
{
    esn_rec e(1, 32);
    e.r().oseq = 0xFFFFFFFF;
    e.r().oseq_hi = 7;
    u32 lo, hi;
    EXPECT_EQ(esn_overflow(e.r(), lo, hi), 0);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 8u);
    e.r().oseq = 0xFFFFFFFF;
    e.r().oseq_hi = 0xFFFFFFFF;
    EXPECT_EQ(esn_overflow(e.r(), lo, hi), -EOVERFLOW);
    EXPECT_EQ(e.r().oseq, 0xFFFFFFFFu);
    EXPECT_EQ(e.r().oseq_hi, 0xFFFFFFFFu);
}

// ---- hashes

xfrm_address_t v4(u32 host) { xfrm_address_t a = {}; a.a4 = htonl(host); return a; }
xfrm_address_t v6(u32 w2, u32 w3)
{
    xfrm_address_t a = {};
    a.a6[0] = htonl(0x20010db8);
    a.a6[2] = htonl(w2);
    a.a6[3] = htonl(w3);
    return a;
}

TEST(XfrmStateHash, ValuesByFamily)
{
    xfrm_address_t d = v4(0x0a000001), s = v4(0x0a000002);
    // reqid ^ family ^ swap(d + s), folded by 16
    u32 h = 7u ^ 2u ^ ntohl(d.a4 + s.a4);
    EXPECT_EQ(xfrm_hash::dst(&d, &s, 7, 2, 0xFF), (h ^ (h >> 16)) & 0xFF);
    h = 2u ^ ntohl(d.a4 + s.a4);
    EXPECT_EQ(xfrm_hash::src(&d, &s, 2, 0xFF), (h ^ (h >> 16)) & 0xFF);
    h = htonl(0x1234) ^ 50u ^ 0x0a000001u;
    EXPECT_EQ(xfrm_hash::spi(&d, htonl(0x1234), 50, 2, 0xFFFFF), (h ^ (h >> 10) ^ (h >> 20)) & 0xFFFFF);

    xfrm_address_t d6 = v6(0x11, 0x22), s6 = v6(0x33, 0x44);
    h = 1u ^ 10u ^ (0x11u ^ 0x22u ^ 0x33u ^ 0x44u);
    EXPECT_EQ(xfrm_hash::dst(&d6, &s6, 1, 10, 0xFFFF), (h ^ (h >> 16)) & 0xFFFF);
    h = htonl(0xabcd) ^ 51u ^ (0x11u ^ 0x22u);
    EXPECT_EQ(xfrm_hash::spi(&d6, htonl(0xabcd), 51, 10, 0xFFFF), (h ^ (h >> 10) ^ (h >> 20)) & 0xFFFF);
    // the first two words of an IPv6 address do not take part
    xfrm_address_t other = d6;
    other.a6[0] = htonl(0xfe800000);
    EXPECT_EQ(xfrm_hash::spi(&other, htonl(0xabcd), 51, 10, 0xFFFF), xfrm_hash::spi(&d6, htonl(0xabcd), 51, 10, 0xFFFF));
    // other families hash only their numbers
    EXPECT_EQ(xfrm_hash::src(&d6, &s6, 17, 0xFF), 17u);
}

} // namespace
