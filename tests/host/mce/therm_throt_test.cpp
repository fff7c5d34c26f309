// The thermal events' report limit over a fake tick count: a burst is
// reported once and then counted silently for five minutes, the end of a
// burst is reported when the next report is due, and threshold crossings
// reach the platform driver at most once per interval.
#include <gtest/gtest.h>

#include <vector>

#include "../../../arch/x86/kernel/cpu/mcheck/mce-hw-logic.h"

namespace {

using namespace mce_hw;

constexpr u64 T0 = 1000000;

TEST(ThermThrot, BurstIsReportedOnceThenCountedSilently)
{
    thermal_record s{};
    // Every step: whether the condition is active, and the tick.
    const struct {
        bool active;
        u64 now;
        therm_report report;
        unsigned long count;
    } steps[] = {
        {true, T0, therm_report::active, 1},
        {true, T0 + 1, therm_report::none, 2},
        {false, T0 + 2, therm_report::none, 2},
        {true, T0 + 1000, therm_report::none, 3},
        {true, T0 + CHECK_INTERVAL - 1, therm_report::none, 4},
        // The interval is over: the running burst is reported again, with
        // the events counted meanwhile.
        {true, T0 + CHECK_INTERVAL, therm_report::active, 5},
        // It ends right after a report, nothing suppressed since: the end
        // is reported at once.
        {false, T0 + CHECK_INTERVAL + 10, therm_report::normal, 5},
        // A quiet status with nothing suppressed is a (silent) report: the
        // next one is due five minutes from here.
        {false, T0 + CHECK_INTERVAL + 20, therm_report::none, 5},
        // A short burst inside the silent interval, ended before it is due:
        // its end, seen once the report is due, is reported.
        {true, T0 + CHECK_INTERVAL + 30, therm_report::none, 6},
        {false, T0 + 2 * CHECK_INTERVAL + 20, therm_report::normal, 6},
        {false, T0 + 2 * CHECK_INTERVAL + 30, therm_report::none, 6},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(testing::Message() << "tick " << st.now - T0 << " active " << st.active);
        EXPECT_EQ(therm_throt_step(s, st.active, st.now), st.report);
        EXPECT_EQ(s.count, st.count);
    }
}

TEST(ThermThrot, EndOfABurstWithoutNewEventsIsReportedEvenBeforeTheInterval)
{
    // count == last_count: nothing was suppressed, so the change of state
    // is worth a report at once.
    thermal_record s{};
    EXPECT_EQ(therm_throt_step(s, true, T0), therm_report::active);
    EXPECT_EQ(therm_throt_step(s, false, T0 + 5), therm_report::normal);
    EXPECT_EQ(s.next_check, T0 + 5 + CHECK_INTERVAL);
    // Idle statuses report nothing.
    EXPECT_EQ(therm_throt_step(s, false, T0 + 6), therm_report::none);
    EXPECT_EQ(s.count, 1u);
}

TEST(ThermThrot, ThresholdNotificationsAtMostOncePerInterval)
{
    thermal_record s{};
    std::vector<u64> delivered;
    for (u64 t = T0; t < T0 + 3 * CHECK_INTERVAL; t += CHECK_INTERVAL / 4)
        if (thresh_event_valid(s, t))
            delivered.push_back(t - T0);
    EXPECT_EQ(delivered, (std::vector<u64>{0, CHECK_INTERVAL, 2 * CHECK_INTERVAL}));

    // A record never used delivers at once, also at the boot's first tick.
    thermal_record fresh{};
    EXPECT_TRUE(thresh_event_valid(fresh, 0));
    EXPECT_FALSE(thresh_event_valid(fresh, CHECK_INTERVAL - 1));
}

} // namespace
