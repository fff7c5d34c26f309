// 64-bit atomic counters: the answers of each operation at the edges where
// a 32-bit implementation goes wrong (carries and borrows between the
// halves, the sign of the high word), plus concurrent updates.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <tovix/atomic64.h>

namespace {

constexpr s64 kLowMax = 0x00000000ffffffffLL;
constexpr s64 kHighOne = 0x0000000100000000LL;

TEST(Atomic64, ReadSetXchg)
{
    atomic64_t v = ATOMIC64_INIT(0x123456789abcdef0LL);
    EXPECT_EQ(atomic64_read(&v), 0x123456789abcdef0LL);
    atomic64_set(&v, -2);
    EXPECT_EQ(atomic64_read(&v), -2);
    EXPECT_EQ(atomic64_xchg(&v, kHighOne), -2);
    EXPECT_EQ(atomic64_xchg(&v, kHighOne), kHighOne) << "exchanging in the value already there";
    EXPECT_EQ(v.counter, kHighOne);
}

TEST(Atomic64, ArithmeticCarriesBetweenHalves)
{
    struct {
        s64 start;
        const char *op;
        s64 arg;
        s64 result;
    } cases[] = {
        {kLowMax, "add", 1, kHighOne},
        {kLowMax, "inc", 0, kHighOne},
        {kHighOne, "dec", 0, kLowMax},
        {kHighOne, "sub", 1, kLowMax},
        {0, "sub", 1, -1},
        {-1, "inc", 0, 0},
        {0, "dec", 0, -1},
        {0x7fffffffffffffffLL, "add", 1, (s64)0x8000000000000000ULL},
        {5, "add", -7, -2},
        {kHighOne, "sub", kHighOne + 1, -1},
        {0x1234, "sub", -0x100000000LL, 0x100001234LL},
    };
    for (auto &c : cases) {
        atomic64_t v = ATOMIC64_INIT(c.start);
        s64 r = 0;
        std::string op = c.op;
        if (op == "add")
            r = atomic64_add_return(c.arg, &v);
        else if (op == "sub")
            r = atomic64_sub_return(c.arg, &v);
        else if (op == "inc")
            r = atomic64_inc_return(&v);
        else
            r = atomic64_dec_return(&v);
        EXPECT_EQ(r, c.result) << std::hex << c.start << " " << op << " " << c.arg;
        EXPECT_EQ(v.counter, c.result);
    }
}

TEST(Atomic64, ConditionalOperations)
{
    atomic64_t v = ATOMIC64_INIT(0);
    EXPECT_EQ(atomic64_dec_if_positive(&v), -1);
    EXPECT_EQ(v.counter, 0) << "a negative result is not stored";
    v.counter = 1;
    EXPECT_EQ(atomic64_dec_if_positive(&v), 0);
    EXPECT_EQ(v.counter, 0);
    v.counter = kHighOne;
    EXPECT_EQ(atomic64_dec_if_positive(&v), kLowMax) << "borrow from the high word";
    EXPECT_EQ(v.counter, kLowMax);
    v.counter = -5;
    EXPECT_EQ(atomic64_dec_if_positive(&v), -6);
    EXPECT_EQ(v.counter, -5);

    v.counter = 0;
    EXPECT_EQ(atomic64_inc_not_zero(&v), 0);
    EXPECT_EQ(v.counter, 0);
    v.counter = kHighOne;  // low half zero, but the counter is not
    EXPECT_EQ(atomic64_inc_not_zero(&v), 1);
    EXPECT_EQ(v.counter, kHighOne + 1);

    // add_unless compares all 64 bits: equal low halves are not enough.
    v.counter = 7;
    EXPECT_EQ(atomic64_add_unless(&v, 3, 7), 0);
    EXPECT_EQ(v.counter, 7);
    EXPECT_EQ(atomic64_add_unless(&v, 3, kHighOne + 7), 1);
    EXPECT_EQ(v.counter, 10);
    v.counter = kHighOne + 7;
    EXPECT_EQ(atomic64_add_unless(&v, -kHighOne, 7), 1);
    EXPECT_EQ(v.counter, 7);
}

TEST(Atomic64, ConcurrentUpdatesLoseNothing)
{
    atomic64_t v = ATOMIC64_INIT(kLowMax - 50000);
    constexpr int kThreads = 4, kIters = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&v, t] {
            for (int i = 0; i < kIters; i++) {
                if (t % 2)
                    atomic64_add(3, &v);
                else
                    atomic64_inc(&v);
                atomic64_dec(&v);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(atomic64_read(&v), kLowMax - 50000 + 2LL * kIters * (kThreads / 2));
}

} // namespace
