// I/O priority encoding and checks, and the CFQ scheduler's arithmetic:
// slices by priority, latency scaling, the choice of the next request
// around the head, think-time means and group charges.
#include <gtest/gtest.h>

#include <tovix/cfq_calc.h>
#include <tovix/ioprio.h>

namespace {

TEST(Ioprio, EncodingAndChecks)
{
    EXPECT_EQ(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3), 0x4003);
    EXPECT_EQ(IOPRIO_PRIO_CLASS(0x4003), IOPRIO_CLASS_BE);
    EXPECT_EQ(IOPRIO_PRIO_DATA(0x4003), 3);

    struct {
        int value;
        bool admin;
        int want;
    } cases[] = {
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0), false, -EPERM},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0), true, 0},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 8), true, -EINVAL},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7), false, 0},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 8), false, -EINVAL},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 100), false, 0},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0), false, 0},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 1), false, -EINVAL},
        {IOPRIO_PRIO_VALUE(4, 0), true, -EINVAL},
        {-1, true, -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(ioprio_check(c.value, c.admin), c.want) << std::hex << c.value;
}

TEST(Ioprio, BestOfTwo)
{
    const unsigned short be3 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3);
    const unsigned short rt5 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 5);
    const unsigned short none4 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 4);
    const unsigned short idle0 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
    EXPECT_EQ(ioprio_best(be3, rt5), rt5);
    EXPECT_EQ(ioprio_best(rt5, be3), rt5);
    // Class none competes as best effort; its raw value is the smaller.
    EXPECT_EQ(ioprio_best(be3, none4), none4);
    EXPECT_EQ(ioprio_best(idle0, be3), be3);
    EXPECT_EQ(ioprio_best(be3, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1)), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1));
    EXPECT_EQ(task_nice_ioprio(0), 4);
    EXPECT_EQ(task_nice_ioprio(-20), 0);
    EXPECT_EQ(task_nice_ioprio(19), 7);
}

TEST(CfqCalc, SliceByPriority)
{
    // Defaults: sync base 25 ticks, async 10.
    struct {
        unsigned int base, prio, want;
    } cases[] = {
        {25, 0, 45}, {25, 4, 25}, {25, 7, 10}, {10, 0, 18}, {10, 4, 10}, {10, 7, 4},
    };
    for (auto &c : cases)
        EXPECT_EQ(cfq_calc::prio_slice(c.base, c.prio), c.want) << c.base << "/" << c.prio;
}

TEST(CfqCalc, LatencyScaling)
{
    // Alone in the root group (target 75 ticks, share 4096): unchanged.
    EXPECT_EQ(cfq_calc::group_slice(75, 4096), 75u);
    EXPECT_EQ(cfq_calc::scaled_slice(45, 1, 25, 2, 75), 45u);
    // Ten busy queues on average: max(45 * 75 / 250, min(45, 180 / 25)) = 13.
    EXPECT_EQ(cfq_calc::scaled_slice(45, 10, 25, 2, 75), 13u);
    // The floor that idling needs wins when the proportional slice is tiny.
    EXPECT_EQ(cfq_calc::scaled_slice(45, 200, 25, 2, 75), 7u);
    // The running average leans towards the larger of old and new.
    EXPECT_EQ(cfq_calc::busy_avg(0, 10), 8u);
    EXPECT_EQ(cfq_calc::busy_avg(10, 0), 8u);
    EXPECT_EQ(cfq_calc::busy_avg(10, 10), 10u);
}

TEST(CfqCalc, ChooseNextRequest)
{
    const sector_t back = 32768; // back_seek_max 16384 KiB
    // Equal distance: 100 ahead against 50 behind with penalty 2: the higher one.
    EXPECT_EQ(cfq_calc::choose(1100, true, false, 950, true, false, 1000, back, 2), 1);
    EXPECT_EQ(cfq_calc::choose(950, true, false, 1100, true, false, 1000, back, 2), 2);
    // Behind within the window costs double; a near one behind can still win.
    EXPECT_EQ(cfq_calc::choose(1300, true, false, 900, true, false, 1000, back, 2), 2);
    // 20000 behind is in the window, 40000 behind wraps and loses.
    EXPECT_EQ(cfq_calc::choose(100000, true, false, 80000, true, false, 100000 + 20000, back, 2), 1);
    EXPECT_EQ(cfq_calc::choose(200000, true, false, 60000, true, false, 100000, back, 2), 1);
    EXPECT_EQ(cfq_calc::choose(10, true, false, 500000, true, false, 40010, back, 2), 2);
    // Both wrap: the lower sector.
    EXPECT_EQ(cfq_calc::choose(20, true, false, 10, true, false, 100000, back, 2), 2);
    // Sync beats async, then a priority request, before any distance.
    EXPECT_EQ(cfq_calc::choose(999999, true, false, 1000, false, false, 1000, back, 2), 1);
    EXPECT_EQ(cfq_calc::choose(999999, true, true, 1000, true, false, 1000, back, 2), 1);
}

TEST(CfqCalc, ThinkTimeAndCharge)
{
    cfq_calc::ttime t{};
    unsigned long now = 1000;
    // A reader that thinks 3 ticks, above a 2-tick window: each sample is
    // capped at 4 ticks, and the mean settles above the window.
    for (int i = 0; i < 200; i++) {
        t.last_end_request = now;
        now += 3;
        cfq_calc::update_thinktime(t, now, 2);
    }
    EXPECT_TRUE(cfq_calc::ttime_valid(t));
    EXPECT_EQ(t.ttime_mean, 3u);
    cfq_calc::ttime slow{};
    slow.last_end_request = 0;
    cfq_calc::update_thinktime(slow, 1000, 2);
    EXPECT_EQ(slow.ttime_samples, 32u);
    EXPECT_EQ(slow.ttime_mean, (4u * 32 + 128) / 32);
    EXPECT_FALSE(cfq_calc::ttime_valid(slow));

    EXPECT_EQ(cfq_calc::scale_charge(10, 2048), 81920u);
    EXPECT_EQ(cfq_calc::scale_charge(1, 4096), 4096u);
}

} // namespace
