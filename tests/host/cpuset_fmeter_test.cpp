// The cpuset memory-pressure meter (the kernel's own arithmetic, driven
// with explicit times): an event counts 1000, the next second turns it
// into a rate of 67, and each quiet second after that multiplies the rate
// by 0.933, truncating.
#include <gtest/gtest.h>

#include <tovix/cpuset.h>

namespace {

struct Meter : ::testing::Test {
    fmeter fm{};
    void SetUp() override { fmeter_init(&fm); }
};

TEST_F(Meter, OneEventThenQuietSecondsDecay)
{
    fmeter_markevent(&fm, 100);
    EXPECT_EQ(fm.cnt, 1000);
    // Read in the same second: the event is still pending.
    EXPECT_EQ(fmeter_getrate(&fm, 100), 0);
    EXPECT_EQ(fmeter_getrate(&fm, 101), 67);
    EXPECT_EQ(fm.cnt, 0);
    // Each further second: val * 933 / 1000, integer division.
    const int expected[] = {62, 57, 53, 49, 45, 41, 38, 35};
    long long now = 101;
    for (int want : expected) {
        EXPECT_EQ(fmeter_getrate(&fm, ++now), want) << "at " << now;
        // A second read in the same second changes nothing.
        EXPECT_EQ(fmeter_getrate(&fm, now), want);
    }
}

TEST_F(Meter, DecayStepsAreBoundedAndEventsSaturate)
{
    struct row {
        int events;   // marked at t = 10
        long long at; // the read
        int rate;
    } rows[] = {
        // Pending events turn into rate only at an update: 5 events, then
        // one second: 5000 * 67 / 1000.
        {5, 11, 335},
        // 2000 events saturate at 1000000 pending: 67000.
        {2000, 11, 67000},
        // A long sleep decays at most 99 steps (the rate was 0 then, the
        // pending events are added after the decay).
        {1, 100000, 67},
        // The clock set back decays nothing; the events still count.
        {3, 5, 201},
    };
    for (const row &r : rows) {
        fmeter_init(&fm);
        fm.time = 10;
        for (int i = 0; i < r.events; i++)
            fmeter_markevent(&fm, 10);
        EXPECT_EQ(fmeter_getrate(&fm, r.at), r.rate) << r.events << " events, read at " << r.at;
    }
}

TEST_F(Meter, LongQuietDecaysToNothingInNinetyNineSteps)
{
    fmeter_markevent(&fm, 0);
    for (int i = 0; i < 999; i++)
        fmeter_markevent(&fm, 0); // 1000000 pending
    ASSERT_EQ(fmeter_getrate(&fm, 1), 67000);
    // 99 steps of 0.933 from 67000 truncate to 67000 * 0.933^99 ~ 70; a
    // thousand steps would have reached 0.
    int v = 67000;
    for (int i = 0; i < 99; i++)
        v = v * 933 / 1000;
    EXPECT_EQ(fmeter_getrate(&fm, 100000), v);
    EXPECT_GT(v, 0);
}

} // namespace
