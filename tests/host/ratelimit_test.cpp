// Rate limiting: bursts per window, the suppression report, and the limits
// of the window arithmetic, on a tick counter the test moves by hand.
#include <gtest/gtest.h>

#include <string>

#include "host_support.h"

#include <tovix/jiffies.h>
#include <tovix/ratelimit.h>
#include <tovix/spinlock.h>

namespace {

class Ratelimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = jiffies_64;
        host_printk_log().clear();
    }
    void TearDown() override { jiffies_64 = saved_; }

    static void set_ticks(unsigned long j) { jiffies_64 = j; }
    static void advance(unsigned long n) { jiffies_64 += n; }

    // Calls until the first refusal; returns how many were allowed.
    static int allowed_in_a_row(ratelimit_state *rs, int limit = 1000)
    {
        int n = 0;
        while (n < limit && ___ratelimit(rs, "caller"))
            n++;
        return n;
    }

    u64 saved_ = 0;
};

TEST_F(Ratelimit, BurstThenSuppressedThenReported)
{
    set_ticks(INITIAL_JIFFIES);
    DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);

    EXPECT_EQ(allowed_in_a_row(&rs), 10);
    // The refusal that ended the run counts, and so do these.
    EXPECT_EQ(___ratelimit(&rs, "caller"), 0);
    EXPECT_EQ(___ratelimit(&rs, "caller"), 0);
    EXPECT_EQ(rs.missed, 3);
    EXPECT_EQ(host_printk_log(), "");

    // Still inside the window at its very last tick.
    advance(5 * HZ);
    EXPECT_EQ(___ratelimit(&rs, "caller"), 0);
    EXPECT_EQ(host_printk_log(), "");

    // One tick later the window is over: the misses are reported once and
    // the call goes through.
    advance(1);
    EXPECT_EQ(___ratelimit(&rs, "caller"), 1);
    EXPECT_EQ(host_printk_log(), "\0014caller: 4 callbacks suppressed\n");
    host_printk_log().clear();

    // The next window opens at the next call and grants a full burst.
    EXPECT_EQ(allowed_in_a_row(&rs), 9);
    EXPECT_EQ(host_printk_log(), "");
}

TEST_F(Ratelimit, QuietWindowEndsWithoutReport)
{
    set_ticks(1000);
    DEFINE_RATELIMIT_STATE(rs, 10, 2);
    EXPECT_EQ(allowed_in_a_row(&rs, 2), 2);
    advance(11);
    EXPECT_EQ(___ratelimit(&rs, "quiet"), 1);
    EXPECT_EQ(host_printk_log(), "");
}

TEST_F(Ratelimit, IntervalZeroNeverLimits)
{
    ratelimit_state rs;
    ratelimit_state_init(&rs, 0, 0);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(___ratelimit(&rs, "x"), 1);
    EXPECT_EQ(rs.missed, 0);
    EXPECT_EQ(rs.begin, 0u);
}

TEST_F(Ratelimit, BurstZeroRefusesAndCounts)
{
    set_ticks(500);
    ratelimit_state rs;
    ratelimit_state_init(&rs, DEFAULT_RATELIMIT_INTERVAL, 0);
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(___ratelimit(&rs, "x"), 0);
    EXPECT_EQ(rs.missed, 7);
    advance(DEFAULT_RATELIMIT_INTERVAL + 1);
    EXPECT_EQ(___ratelimit(&rs, "x"), 0);
    EXPECT_EQ(host_printk_log(), "\0014x: 7 callbacks suppressed\n");
    EXPECT_EQ(rs.missed, 1);
}

// The window is compared wrap-safely: one that opens just before the tick
// counter wraps still lasts its full length.
TEST_F(Ratelimit, WindowAcrossTheWrap)
{
    set_ticks((unsigned long)-5);
    DEFINE_RATELIMIT_STATE(rs, 20, 1);
    EXPECT_EQ(___ratelimit(&rs, "w"), 1);
    advance(10); // the counter wrapped
    EXPECT_EQ(___ratelimit(&rs, "w"), 0);
    advance(11);
    EXPECT_EQ(___ratelimit(&rs, "w"), 1);
    EXPECT_EQ(host_printk_log(), "\0014w: 1 callbacks suppressed\n");
}

// A caller that finds the state busy stays silent instead of waiting.
TEST_F(Ratelimit, BusyStateRefusesWithoutCounting)
{
    set_ticks(100);
    DEFINE_RATELIMIT_STATE(rs, HZ, 5);
    raw_spin_lock(&rs.lock);
    EXPECT_EQ(___ratelimit(&rs, "busy"), 0);
    raw_spin_unlock(&rs.lock);
    EXPECT_EQ(rs.missed, 0);
    EXPECT_EQ(rs.printed, 0);
    EXPECT_EQ(___ratelimit(&rs, "busy"), 1);
}

TEST_F(Ratelimit, MacroNamesTheCallingFunction)
{
    set_ticks(100);
    DEFINE_RATELIMIT_STATE(rs, 1, 1);
    EXPECT_EQ(__ratelimit(&rs), 1);
    EXPECT_EQ(__ratelimit(&rs), 0);
    advance(2);
    EXPECT_EQ(__ratelimit(&rs), 1);
    EXPECT_NE(host_printk_log().find("TestBody: 1 callbacks suppressed\n"), std::string::npos);
}

} // namespace
