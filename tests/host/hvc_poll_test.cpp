// The hypervisor console poller's back-off: while a back end stays idle
// the interval between passes grows from 10 ms by 1/64 + 1 ms per pass and
// stops once it has reached 2 s.
#include <gtest/gtest.h>

#include <vector>

#include <tovix/hvc_console.h>

namespace {

std::vector<int> idle_passes(int from, int passes)
{
    std::vector<int> seq{from};
    for (int i = 0; i < passes; i++)
        seq.push_back(hvc_next_timeout(seq.back()));
    return seq;
}

TEST(HvcPoll, IdleIntervalGrowsByOneThenByASixtyFourth)
{
    std::vector<int> seq = idle_passes(MIN_TIMEOUT, 60);
    // Below 64 ms the sixty-fourth rounds to nothing: one more each pass.
    for (int i = 0; i <= 53; i++)
        EXPECT_EQ(seq[i], 10 + i) << i;
    EXPECT_EQ(seq[54], 64);
    EXPECT_EQ(seq[55], 66);
    EXPECT_EQ(seq[56], 68);
}

TEST(HvcPoll, IdleIntervalStopsAtTwoSeconds)
{
    std::vector<int> seq = idle_passes(MIN_TIMEOUT, 1000);
    size_t first_at_max = 0;
    for (size_t i = 1; i < seq.size(); i++) {
        if (seq[i - 1] < MAX_TIMEOUT) {
            // About 1.6 % a pass, never more than 1/64 + 1 ms.
            EXPECT_EQ(seq[i], seq[i - 1] + seq[i - 1] / 64 + 1) << i;
        } else {
            EXPECT_EQ(seq[i], seq[i - 1]) << i;
            if (!first_at_max)
                first_at_max = i - 1;
        }
    }
    ASSERT_NE(first_at_max, 0u);
    // The last step may overshoot 2000 by at most one step's growth.
    EXPECT_GE(seq[first_at_max], MAX_TIMEOUT);
    EXPECT_LT(seq[first_at_max], MAX_TIMEOUT + MAX_TIMEOUT / 64 + 1);
    // From 10 ms it takes a few hundred idle passes, not tens.
    EXPECT_GT(first_at_max, 200u);
    EXPECT_LT(first_at_max, 400u);
}

TEST(HvcPoll, AfterAnAcceptedPushTheIntervalRestartsFromZero)
{
    // A push that moved bytes sets the interval to 0: the next idle pass
    // sleeps 1 ms (plus the tick every sleep adds), then 2, 3, ...
    std::vector<int> seq = idle_passes(0, 3);
    EXPECT_EQ(seq, (std::vector<int>{0, 1, 2, 3}));
    // Past the bound nothing changes.
    EXPECT_EQ(hvc_next_timeout(MAX_TIMEOUT), MAX_TIMEOUT);
    EXPECT_EQ(hvc_next_timeout(MAX_TIMEOUT + 17), MAX_TIMEOUT + 17);
}

} // namespace
