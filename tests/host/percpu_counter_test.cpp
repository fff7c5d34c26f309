// Per-CPU counters on the host's one CPU: when an add folds its delta into
// the central count, what the rough and exact reads show meanwhile, and
// how compare decides.
#include <gtest/gtest.h>

#include <tovix/cpumask.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/percpu_counter.h>

namespace {

class PercpuCounter : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_possible_ = __cpu_possible_mask;
        saved_online_ = __cpu_online_mask;
        cpumask_clear(&__cpu_possible_mask);
        cpumask_clear(&__cpu_online_mask);
        set_cpu_possible(0, true);
        set_cpu_online(0, true);
        ASSERT_EQ(percpu_counter_init(&c_, 0), 0);
    }
    void TearDown() override
    {
        percpu_counter_destroy(&c_);
        EXPECT_FALSE(percpu_counter_initialized(&c_));
        __cpu_possible_mask = saved_possible_;
        __cpu_online_mask = saved_online_;
    }
    s32 delta() const { return *per_cpu_ptr(c_.counters, 0); }

    percpu_counter c_{};
    cpumask saved_possible_, saved_online_;
};

// The batch is where a delta stops being private, in either direction.
TEST_F(PercpuCounter, AddsFoldWhenTheDeltaReachesTheBatch)
{
    for (int i = 0; i < 31; i++)
        __percpu_counter_add(&c_, 1, 32);
    EXPECT_EQ(percpu_counter_read(&c_), 0);
    EXPECT_EQ(delta(), 31);
    EXPECT_EQ(percpu_counter_sum(&c_), 31);
    __percpu_counter_add(&c_, 1, 32);
    EXPECT_EQ(percpu_counter_read(&c_), 32);
    EXPECT_EQ(delta(), 0);

    // Downwards: -31 stays local, one more folds -32.
    __percpu_counter_add(&c_, -31, 32);
    EXPECT_EQ(percpu_counter_read(&c_), 32);
    __percpu_counter_add(&c_, -1, 32);
    EXPECT_EQ(percpu_counter_read(&c_), 0);
    EXPECT_EQ(delta(), 0);

    // One large add folds at once, whatever the delta held.
    __percpu_counter_add(&c_, 5, 32);
    __percpu_counter_add(&c_, 1000000000000LL, 32);
    EXPECT_EQ(percpu_counter_read(&c_), 1000000000005LL);
    EXPECT_EQ(delta(), 0);
}

// The rough value settles compare only when it is off by more than the
// possible error (batch x online CPUs); otherwise the exact sum decides.
TEST_F(PercpuCounter, CompareUsesTheExactSumNearTheValue)
{
    const int saved_batch = percpu_counter_batch;
    percpu_counter_batch = 32;
    percpu_counter_set(&c_, 100);
    __percpu_counter_add(&c_, 20, 32); // local: count 100, exact 120
    ASSERT_EQ(percpu_counter_read(&c_), 100);
    struct row {
        s64 rhs;
        int want;
    };
    const row rows[] = {
        {120, 0}, {119, 1}, {121, -1}, // within the error: exact
        {100, 1},                      // rough equal, exact greater
        {60, 1},  {200, -1},           // beyond the error: rough
    };
    for (const row &r : rows)
        EXPECT_EQ(percpu_counter_compare(&c_, r.rhs), r.want) << r.rhs;
    percpu_counter_batch = saved_batch;
}

// The inline add with a counter's own batch (the commit charge has one far
// above percpu_counter_batch) keeps to that batch: local below it in
// either direction, folded at it, and a large amount folds at once.
TEST_F(PercpuCounter, InlineAddKeepsTheCountersOwnBatch)
{
    const s32 batch = 1000;
    struct step {
        s64 amount;
        s64 count, delta; // after the add
    };
    const step steps[] = {
        {999, 0, 999},   {-1998, 0, -999}, {998, 0, -1},  {-999, -1000, 0}, {1000, 0, 0},
        {1 << 24, 1 << 24, 0}, {-(1LL << 40), (1 << 24) - (1LL << 40), 0}, {5, (1 << 24) - (1LL << 40), 5},
    };
    for (const step &st : steps) {
        percpu_counter_add_batch(&c_, st.amount, batch);
        EXPECT_EQ(percpu_counter_read(&c_), st.count) << st.amount;
        EXPECT_EQ(delta(), st.delta) << st.amount;
        EXPECT_EQ(percpu_counter_sum(&c_), st.count + st.delta) << st.amount;
    }
}

TEST_F(PercpuCounter, SetClearsTheDeltas)
{
    __percpu_counter_add(&c_, 7, 32);
    percpu_counter_set(&c_, -5);
    EXPECT_EQ(delta(), 0);
    EXPECT_EQ(percpu_counter_sum(&c_), -5);
    EXPECT_EQ(percpu_counter_read_positive(&c_), 0);
}

} // namespace
