// Flexible proportions on the host's one CPU: a period does nothing until
// events were counted, a type catches up with the halvings it missed,
// shares stay fractions, and the capped increment stops a type at its
// cap.
#include <gtest/gtest.h>

#include <tovix/cpumask.h>
#include <tovix/flex_proportions.h>
#include <tovix/percpu.h>
#include <tovix/percpu_counter.h>

namespace {

class FlexProportions : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_possible_ = __cpu_possible_mask;
        saved_online_ = __cpu_online_mask;
        cpumask_clear(&__cpu_possible_mask);
        cpumask_clear(&__cpu_online_mask);
        set_cpu_possible(0, true);
        set_cpu_online(0, true);
        ASSERT_EQ(fprop_global_init(&p_), 0);
    }
    void TearDown() override
    {
        fprop_global_destroy(&p_);
        __cpu_possible_mask = saved_possible_;
        __cpu_online_mask = saved_online_;
    }

    fprop_global p_{};
    cpumask saved_possible_, saved_online_;
};

TEST_F(FlexProportions, NewPeriodNeedsCountedEvents)
{
    // Only the initial 1 is there: nothing to age.
    EXPECT_FALSE(fprop_new_period(&p_, 1));
    EXPECT_EQ(p_.period, 0u);

    fprop_local_single a;
    fprop_local_init_single(&a);
    __fprop_inc_single(&p_, &a);
    EXPECT_TRUE(fprop_new_period(&p_, 1));
    EXPECT_EQ(p_.period, 1u);
    // 2 events halved to 1: once more is too few again.
    EXPECT_EQ(percpu_counter_sum(&p_.events), 1);
    EXPECT_FALSE(fprop_new_period(&p_, 1));
    EXPECT_EQ(p_.period, 1u);
}

// A type that missed `periods` halvings catches up on its next query; 32
// or more leave nothing of it, and then its share reads 0/1.
TEST_F(FlexProportions, TypesCatchUpWithMissedPeriods)
{
    struct Case {
        int periods;
        unsigned long a_after, b_after;
    };
    const Case cases[] = {
        {1, 300, 100}, {2, 150, 50}, {9, 1, 0}, {31, 0, 0}, {32, 0, 0}, {40, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.periods);
        fprop_global p;
        ASSERT_EQ(fprop_global_init(&p), 0);
        fprop_local_single a, b;
        fprop_local_init_single(&a);
        fprop_local_init_single(&b);
        for (int i = 0; i < 600; i++)
            __fprop_inc_single(&p, &a);
        for (int i = 0; i < 200; i++)
            __fprop_inc_single(&p, &b);
        ASSERT_TRUE(fprop_new_period(&p, c.periods));
        unsigned long num, den;
        fprop_fraction_single(&p, &a, &num, &den);
        EXPECT_EQ(a.events, c.a_after);
        EXPECT_EQ(num, c.a_after);
        EXPECT_LE(num, den);
        EXPECT_GT(den, 0u);
        fprop_fraction_single(&p, &b, &num, &den);
        EXPECT_EQ(b.events, c.b_after);
        EXPECT_EQ(a.period, (unsigned)c.periods);
        if (c.a_after == 0) {
            fprop_fraction_single(&p, &a, &num, &den);
            EXPECT_EQ(num, 0u);
            EXPECT_EQ(den, 1u);
        }
        fprop_global_destroy(&p);
    }
}

TEST_F(FlexProportions, EqualEventsShareEquallyAndNeverExceedOne)
{
    fprop_local_percpu a, b;
    ASSERT_EQ(fprop_local_init_percpu(&a), 0);
    ASSERT_EQ(fprop_local_init_percpu(&b), 0);
    for (int round = 0; round < 8; round++) {
        for (int i = 0; i < 5000; i++) {
            __fprop_inc_percpu(&p_, &a);
            __fprop_inc_percpu(&p_, &b);
        }
        for (fprop_local_percpu *pl : {&a, &b}) {
            unsigned long num, den;
            fprop_fraction_percpu(&p_, pl, &num, &den);
            ASSERT_GT(den, 0u);
            EXPECT_LE(num, den);
            // The rough per-CPU reads are off by at most a batch or two.
            EXPECT_NEAR((double)num / (double)den, 0.5, 0.02) << "round " << round;
        }
        fprop_new_period(&p_, 1 + round % 3);
    }
    // A lone type's share is a whole, never more.
    fprop_local_percpu c;
    ASSERT_EQ(fprop_local_init_percpu(&c), 0);
    fprop_global q;
    ASSERT_EQ(fprop_global_init(&q), 0);
    for (int i = 0; i < 1000; i++)
        __fprop_inc_percpu(&q, &c);
    unsigned long num, den;
    fprop_fraction_percpu(&q, &c, &num, &den);
    EXPECT_LE(num, den);
    EXPECT_NEAR((double)num / (double)den, 1.0, 0.05);
    fprop_global_destroy(&q);
    fprop_local_destroy_percpu(&c);
    fprop_local_destroy_percpu(&a);
    fprop_local_destroy_percpu(&b);
}

// A type capped at half stops gaining once it holds about as many events
// as all others together; a cap of 1024 (or more) never stops it.
TEST_F(FlexProportions, CappedIncrementStopsAtTheCap)
{
    fprop_local_percpu capped, other, free_type;
    ASSERT_EQ(fprop_local_init_percpu(&capped), 0);
    ASSERT_EQ(fprop_local_init_percpu(&other), 0);
    ASSERT_EQ(fprop_local_init_percpu(&free_type), 0);
    for (int i = 0; i < 10000; i++)
        __fprop_inc_percpu(&p_, &other);
    for (int i = 0; i < 30000; i++)
        __fprop_inc_percpu_max(&p_, &capped, FPROP_FRAC_BASE / 2);
    s64 got = percpu_counter_sum(&capped.events);
    EXPECT_GE(got, 10000 - 128);
    EXPECT_LE(got, 10000 + 128);

    for (int i = 0; i < 30000; i++)
        __fprop_inc_percpu_max(&p_, &free_type, FPROP_FRAC_BASE);
    EXPECT_EQ(percpu_counter_sum(&free_type.events), 30000);
    fprop_local_destroy_percpu(&capped);
    fprop_local_destroy_percpu(&other);
    fprop_local_destroy_percpu(&free_type);
}

} // namespace
