// The PID number search of one namespace: numbers in order from the hint,
// the wrap above the reserved range after the limit, the give-up after a
// full circle, the limit below the page's end, and the search for used
// numbers.  Each case has its own namespace record and bitmap page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <tovix/string.h>

#include <tovix/bitops.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>

namespace {

class PidmapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_max_ = pid_max;
        memset(&ns_, 0, sizeof(ns_));
        page_ = std::calloc(1, 4096);
        ns_.pidmap[0].page = page_;
        // Number 0 is the idle tasks'.
        set_bit(0, bits());
        atomic_set(&ns_.pidmap[0].nr_free, BITS_PER_PAGE - 1);
    }
    void TearDown() override
    {
        pid_max = saved_max_;
        std::free(page_);
    }
    bitmap_word *bits() { return static_cast<bitmap_word *>(page_); }
    void take(int from, int to) // [from, to)
    {
        for (int nr = from; nr < to; nr++) {
            if (!test_and_set_bit((unsigned long)nr, bits()))
                atomic_dec(&ns_.pidmap[0].nr_free);
        }
    }
    void give_back(int nr)
    {
        struct upid u = {};
        u.nr = nr;
        u.ns = &ns_;
        free_pidmap(&u);
    }

    struct pid_namespace ns_;
    void *page_ = nullptr;
    int saved_max_ = 0;
};

TEST_F(PidmapTest, HandsOutNumbersInOrderFromTheHint)
{
    EXPECT_EQ(alloc_pidmap(&ns_), 1);
    EXPECT_EQ(alloc_pidmap(&ns_), 2);
    EXPECT_EQ(ns_.last_pid, 2);
    ns_.last_pid = 1000;
    EXPECT_EQ(alloc_pidmap(&ns_), 1001);
    // A used number is skipped.
    take(1002, 1005);
    EXPECT_EQ(alloc_pidmap(&ns_), 1005);
    EXPECT_EQ(atomic_read(&ns_.pidmap[0].nr_free), BITS_PER_PAGE - 1 - 7);
    // Freed numbers come back only once the search gets there again.
    give_back(1);
    EXPECT_EQ(alloc_pidmap(&ns_), 1006);
}

TEST_F(PidmapTest, WrapsToTheLowestFreeNumberAboveTheReservedRange)
{
    take(1, 310); // early boot used numbers below and above 300
    ns_.last_pid = pid_max - 2;
    EXPECT_EQ(alloc_pidmap(&ns_), pid_max - 1);
    EXPECT_EQ(alloc_pidmap(&ns_), 310);
    give_back(305);
    give_back(200); // reserved: never handed out again
    ns_.last_pid = pid_max - 1;
    EXPECT_EQ(alloc_pidmap(&ns_), 305);
    EXPECT_EQ(alloc_pidmap(&ns_), 311);
}

TEST_F(PidmapTest, FullCircleGivesUp)
{
    take(RESERVED_PIDS, pid_max);
    ASSERT_GT(atomic_read(&ns_.pidmap[0].nr_free), 0); // numbers below 300 are free
    // Before the first wrap the numbers below 300 are still handed out.
    ns_.last_pid = 0;
    EXPECT_EQ(alloc_pidmap(&ns_), 1);
    for (int last : {299, RESERVED_PIDS, 301, 12345, pid_max - 1}) {
        ns_.last_pid = last;
        EXPECT_EQ(alloc_pidmap(&ns_), -1) << "last_pid " << last;
    }
    // The one free number is found wherever the search starts.
    give_back(4000);
    for (int last : {3999, 4000, 4001, pid_max - 1, 299}) {
        ns_.last_pid = last;
        EXPECT_EQ(alloc_pidmap(&ns_), 4000) << "last_pid " << last;
        give_back(4000);
    }
}

TEST_F(PidmapTest, LimitBelowThePageEnd)
{
    pid_max = 1000;
    ns_.last_pid = 997;
    EXPECT_EQ(alloc_pidmap(&ns_), 998);
    EXPECT_EQ(alloc_pidmap(&ns_), 999);
    EXPECT_EQ(alloc_pidmap(&ns_), RESERVED_PIDS);
    take(RESERVED_PIDS, 1000);
    ns_.last_pid = 500;
    EXPECT_EQ(alloc_pidmap(&ns_), -1);
    // A hint beyond a lowered limit starts above the reserved range.
    give_back(700);
    ns_.last_pid = 5000;
    EXPECT_EQ(alloc_pidmap(&ns_), 700);
}

TEST_F(PidmapTest, NextUsedNumber)
{
    EXPECT_EQ(next_pidmap(&ns_, 0), -1);
    take(5, 6);
    take(32767, 32768);
    EXPECT_EQ(next_pidmap(&ns_, 0), 5);
    EXPECT_EQ(next_pidmap(&ns_, 5), 32767);
    EXPECT_EQ(next_pidmap(&ns_, 32767), -1);
    EXPECT_EQ(next_pidmap(&ns_, 0xffffffffu), -1);
}

} // namespace
