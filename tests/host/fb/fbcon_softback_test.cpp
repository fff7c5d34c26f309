// The frame-buffer console's scrollback ring on its own: rows kept and
// dropped, the view's limits, and the ring across row sizes (a resize or
// font change): the ring starts over and no row ever lands past it, the
// guard bytes after the ring show any that would.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../../../drivers/video/console/fbcon_softback.h"

namespace {

constexpr int RING = 32768;
constexpr int GUARD = 8192;
constexpr unsigned char GUARD_BYTE = 0xA5;

class Ring : public ::testing::Test {
protected:
    std::vector<unsigned char> mem;
    int saved_size = 0;

    void SetUp() override
    {
        saved_size = fbcon_softback_size;
        reset_ring();
    }
    void reset_ring()
    {
        fbcon_softback_size = RING;
        mem.assign(RING + GUARD, GUARD_BYTE);
        softback_buf = reinterpret_cast<unsigned long>(mem.data());
        softback_end = 0;
        fbcon_softback_reset();
    }
    void TearDown() override
    {
        softback_buf = softback_curr = softback_in = softback_top = softback_end = 0;
        softback_lines = 0;
        fbcon_softback_size = saved_size;
    }

    // Appends n rows of row_size bytes, row k filled with its number.
    void scroll(int n, unsigned row_size, int first = 0)
    {
        std::vector<uint16_t> row(row_size / 2);
        for (int k = 0; k < n; k++) {
            for (auto &c : row)
                c = static_cast<uint16_t>(first + k);
            fbcon_softback_append(row.data(), 1, row_size);
        }
    }
    bool guard_intact() const
    {
        for (int i = RING; i < RING + GUARD; i++)
            if (mem[i] != GUARD_BYTE)
                return false;
        return true;
    }
    bool inside(unsigned long pos) const
    {
        return pos >= softback_buf && pos <= softback_buf + RING;
    }
    // Number of rows kept (from top to in, in ring order).
    long kept(unsigned row_size) const
    {
        long d = static_cast<long>(softback_in) - static_cast<long>(softback_top);
        if (d < 0)
            d += static_cast<long>(softback_end - softback_buf);
        return d / row_size;
    }
    uint16_t row_value(unsigned long pos) const { return *reinterpret_cast<const uint16_t *>(pos); }
};

TEST_F(Ring, HoldsWholeRowsAndDropsTheOldest)
{
    // 80 columns: 204 rows of 160 bytes; 6400-byte rows leave 5, which
    // turns the ring off.
    fbcon_softback_fit(160);
    EXPECT_EQ(softback_end - softback_buf, 204u * 160);
    scroll(300, 160);
    EXPECT_EQ(kept(160), 203); // one slot always separates in from top
    EXPECT_EQ(row_value(softback_top), 300 - 203);
    EXPECT_EQ(softback_curr, softback_in);
    EXPECT_TRUE(guard_intact());

    fbcon_softback_fit(6400);
    EXPECT_EQ(softback_top, 0u);
    scroll(10, 6400);
    EXPECT_TRUE(guard_intact());
    EXPECT_EQ(softback_top, 0u);
}

TEST_F(Ring, TheViewStopsAtTheOldestRowAndAtTheLiveScreen)
{
    fbcon_softback_fit(160);
    scroll(30, 160);
    struct {
        int delta;
        int lines_after;
        int first_row; // value of the row the view starts at; -1: live
    } steps[] = {
        {-10, 10, 20}, // back 10 of 30 kept
        {-50, 30, 0},  // past the oldest: stops there, counts what moved
        {25, 5, 25},
        {10, 0, -1}, // past the live screen: live
    };
    for (auto &s : steps) {
        unsigned long n = fbcon_softback_step(s.delta, 160);
        softback_curr = n;
        EXPECT_EQ(softback_lines, s.lines_after) << "delta " << s.delta;
        if (s.first_row < 0)
            EXPECT_EQ(n, softback_in);
        else
            EXPECT_EQ(row_value(n), s.first_row) << "delta " << s.delta;
    }
}

TEST_F(Ring, WrappedRingStepsAcrossItsEnd)
{
    fbcon_softback_fit(160);
    scroll(250, 160); // wrapped: top sits after in
    ASSERT_LT(softback_in, softback_top);
    unsigned long n = fbcon_softback_step(-100, 160);
    softback_curr = n;
    EXPECT_EQ(row_value(n), 150);
    EXPECT_EQ(softback_lines, 100);
    n = fbcon_softback_step(-500, 160);
    softback_curr = n;
    EXPECT_EQ(n, softback_top);
    EXPECT_EQ(softback_lines, 203);
}

// The rows of one size, then of another: a resize or a font change.
TEST_F(Ring, ANewRowSizeStartsTheRingOverAndNothingGoesPastIt)
{
    struct {
        unsigned before, after;
        bool on_after;
    } cases[] = {
        {160, 256, true},   // 80 to 128 columns: 204 rows of the old size, 128 of the new
        {256, 160, true},   // wider to narrower
        {160, 254, true},   // a size that does not divide the ring
        {160, 6400, false}, // too few rows: off
        {6400, 160, true},  // and back on
    };
    for (auto &c : cases) {
        reset_ring();
        fbcon_softback_fit(c.before);
        scroll(190, c.before); // fills most of the ring, positions near its end
        unsigned long old_view = fbcon_softback_step(-3, c.before);
        softback_curr = old_view;

        fbcon_softback_fit(c.after);
        EXPECT_EQ(softback_lines, 0) << c.before << "->" << c.after;
        EXPECT_EQ(softback_in, softback_buf);
        EXPECT_EQ(softback_curr, softback_buf);
        if (!c.on_after) {
            EXPECT_EQ(softback_top, 0u);
            continue;
        }
        EXPECT_EQ(softback_top, softback_buf);
        EXPECT_LE(softback_end, softback_buf + RING);
        EXPECT_EQ((softback_end - softback_buf) % c.after, 0u);

        scroll(500, c.after, 1000);
        EXPECT_TRUE(guard_intact()) << c.before << "->" << c.after;
        EXPECT_TRUE(inside(softback_in) && inside(softback_top) && inside(softback_curr));
        EXPECT_EQ(row_value(softback_top), 1000 + 500 - kept(c.after));
        unsigned long n = fbcon_softback_step(-1, c.after);
        EXPECT_EQ(row_value(n), 1499);
    }
}

TEST_F(Ring, RowsOfAnotherSizeRefitTheRingBeforeTheyAreCopied)
{
    // The console's size changed without a fit (no switch yet): the next
    // rows still fit the ring.
    fbcon_softback_fit(160);
    scroll(200, 160);
    softback_lines = 7;
    scroll(300, 256, 2000);
    EXPECT_TRUE(guard_intact());
    EXPECT_EQ(fbcon_softback_row_size(), 256u);
    EXPECT_EQ(softback_lines, 0);
    EXPECT_EQ(row_value(softback_top), 2000 + 300 - kept(256));
}

} // namespace
