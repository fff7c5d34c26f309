// Dynamic queue limits: growth when the queue starves while over its
// limit, shrinking by the slack once the hold time has passed, the clamps
// and wrap-safe counters.
#include <gtest/gtest.h>

#include "host_support.h"

#include <tovix/dynamic_queue_limits.h>
#include <tovix/jiffies.h>

namespace dql_testing {

namespace {

TEST(Dql, InitAndReset)
{
    dql d{};
    d.limit = 77;
    EXPECT_EQ(dql_init(&d, 250), 0);
    EXPECT_EQ(d.max_limit, 0x70000000u);
    EXPECT_EQ(d.min_limit, 0u);
    EXPECT_EQ(d.slack_hold_time, 250u);
    EXPECT_EQ(d.limit, 0u);
    EXPECT_EQ(d.lowest_slack, ~0u);
    EXPECT_EQ(d.num_queued, 0u);
    EXPECT_EQ(dql_avail(&d), 0);
}

TEST(Dql, StarvedQueueGrowsByOvershoot)
{
    dql d{};
    dql_init(&d, 1000);
    // 3000 queued over a limit of 0, all completed: the device starved.
    dql_queued(&d, 1500);
    dql_queued(&d, 1500);
    EXPECT_LT(dql_avail(&d), 0);
    dql_completed(&d, 3000);
    // Grown by what completed beyond the previous enqueue total (0 before).
    EXPECT_EQ(d.limit, 3000u);
    EXPECT_EQ(d.prev_ovlimit, 0u); // the limit changed
    EXPECT_EQ(dql_avail(&d), 3000);

    // Over the limit again by 1000, drained: grows by what went beyond the
    // previous total (3000) plus the previous overshoot.
    dql_queued(&d, 4000);
    dql_completed(&d, 4000);
    EXPECT_EQ(d.limit, 3000u + 4000u);
}

TEST(Dql, BusyQueueShrinksBySlackAfterHoldTime)
{
    dql d{};
    dql_init(&d, 10);
    d.limit = 10000;
    d.adj_limit = 10000;
    // Keep the queue busy with small completions.
    dql_queued(&d, 3000);
    dql_completed(&d, 1000);
    dql_queued(&d, 1000);
    dql_completed(&d, 1000);
    unsigned int before = d.limit;
    EXPECT_EQ(before, 10000u);
    // Slack seen: limit - 2 * 1000.
    EXPECT_EQ(d.lowest_slack, 8000u);
    jiffies = jiffies + 11;
    dql_queued(&d, 1000);
    dql_completed(&d, 1000);
    EXPECT_EQ(d.limit, 10000u - 8000u);
    EXPECT_EQ(d.lowest_slack, ~0u);
}

TEST(Dql, ClampsAndWrap)
{
    dql d{};
    dql_init(&d, 10);
    d.min_limit = 500;
    d.max_limit = 2000;
    dql_reset(&d);
    EXPECT_EQ(d.limit, 500u);
    dql_queued(&d, 5000);
    dql_completed(&d, 5000);
    EXPECT_EQ(d.limit, 2000u);

    // Counters near the wrap behave as small differences.
    dql e{};
    dql_init(&e, 10);
    e.num_queued = e.num_completed = e.prev_num_queued = 0xfffffff0u;
    e.adj_limit = e.limit + e.num_completed;
    dql_queued(&e, 0x40);
    dql_completed(&e, 0x40);
    EXPECT_EQ(e.num_completed, 0x30u);
    EXPECT_EQ(e.limit, 0x40u);
}

} // namespace

} // namespace dql_testing
