// The high-resolution timers' arithmetic: the saturating addition at and
// around the signed wrap, the division (also by divisors wider than 32
// bits) and moving a periodic timer past `now` in whole intervals, with
// the base's resolution as the least interval.
#include <gtest/gtest.h>

// The host C library defines the clock ids as macros; the kernel's are constants.
#undef CLOCK_REALTIME
#undef CLOCK_MONOTONIC
#undef CLOCK_BOOTTIME
#undef CLOCK_TAI
#include <tovix/hrtimer.h>

namespace {

constexpr ktime_t kSafeMax = 2147483647LL * 1000000000LL;

TEST(KtimeAddSafe, SaturatesInsteadOfWrapping)
{
    struct Case {
        ktime_t lhs, rhs, want;
    } cases[] = {
        {1, 2, 3},
        {-5, 3, kSafeMax}, // a negative sum counts as overflowed too
        {KTIME_MAX, 0, KTIME_MAX},
        {KTIME_MAX, 1, kSafeMax},             // wraps to the most negative
        {KTIME_MAX / 2 + 1, KTIME_MAX / 2 + 1, kSafeMax},
        {KTIME_MAX, KTIME_MAX, kSafeMax},     // wraps to -2
        {kSafeMax, kSafeMax, 4294967294LL * 1000000000LL}, // big, but no wrap
        {4000000, KTIME_MAX - 4000000, KTIME_MAX},
        {4000000, KTIME_MAX - 3999999, kSafeMax},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ktime_add_safe(c.lhs, c.rhs), c.want) << c.lhs << " + " << c.rhs;
        EXPECT_EQ(ktime_add_safe(c.rhs, c.lhs), c.want) << c.rhs << " + " << c.lhs;
    }
}

TEST(KtimeDivns, ExactFor32BitDivisorsApproximateForWider)
{
    EXPECT_EQ(ktime_divns(0, 7), 0u);
    EXPECT_EQ(ktime_divns(99, 10), 9u);
    EXPECT_EQ(ktime_divns(KTIME_MAX, 1000000000), (u64)(KTIME_MAX / 1000000000));
    EXPECT_EQ(ktime_divns(KTIME_MAX, 0xffffffffLL), (u64)(KTIME_MAX / 0xffffffffLL));
    // A divisor of 2^33 + 2: both shift twice, to 2^31 (the carry bit lost).
    s64 wide = (1LL << 33) + 2;
    EXPECT_EQ(ktime_divns(7 * wide, wide), 7u);
    EXPECT_EQ(ktime_divns((s64)1 << 62, (s64)1 << 40), (u64)1 << 22);
}

struct Forward {
    hrtimer_clock_base base{};
    hrtimer timer{};
    explicit Forward(ktime_t resolution, ktime_t soft, ktime_t hard)
    {
        base.resolution = resolution;
        timer.base = &base;
        timer._softexpires = soft;
        timer.node.expires = hard;
    }
};

TEST(HrtimerForward, MovesBothExpiriesPastNowInWholeIntervals)
{
    struct Case {
        const char *what;
        ktime_t resolution, soft, hard, now, interval;
        u64 want_n;
        ktime_t want_soft, want_hard;
    } cases[] = {
        {"now before the expiry: nothing", 1, 1000, 1000, 999, 10, 0, 1000, 1000},
        {"now at the expiry: one interval", 1, 1000, 1000, 1000, 10, 1, 1010, 1010},
        {"less than one interval late", 1, 1000, 1000, 1009, 10, 1, 1010, 1010},
        {"exactly on a later period", 1, 1000, 1000, 1030, 10, 4, 1040, 1040},
        {"between periods", 1, 1000, 1000, 1035, 10, 4, 1040, 1040},
        {"slack carried along", 1, 900, 1000, 1035, 10, 4, 940, 1040},
        {"measured from the hard expiry", 1, 900, 1000, 995, 10, 0, 900, 1000},
        {"interval raised to a jiffy", 4000000, 0, 0, 5000000, 1000, 2, 8000000, 8000000},
        {"a jiffy late by a jiffy", 4000000, 0, 0, 4000000, 4000000, 2, 8000000, 8000000},
        {"the last step saturates", 1, kSafeMax - 5, KTIME_MAX - 5, KTIME_MAX - 5, 10, 1, kSafeMax + 5,
         kSafeMax},
    };
    for (const Case &c : cases) {
        Forward f(c.resolution, c.soft, c.hard);
        EXPECT_EQ(hrtimer_forward(&f.timer, c.now, c.interval), c.want_n) << c.what;
        EXPECT_EQ(f.timer._softexpires, c.want_soft) << c.what;
        EXPECT_EQ(f.timer.node.expires, c.want_hard) << c.what;
    }
}

// A timer forwarded every period stays on its grid however late each call.
TEST(HrtimerForward, StaysOnTheGridAcrossLateCalls)
{
    Forward f(1, 500, 500);
    ktime_t now = 500;
    u64 total = 0;
    for (ktime_t late : {0, 1, 99, 100, 101, 12345, 7}) {
        now += late;
        total += hrtimer_forward(&f.timer, now, 100);
        EXPECT_GT(f.timer.node.expires, now);
        EXPECT_LE(f.timer.node.expires - now, 100);
        EXPECT_EQ((f.timer.node.expires - 500) % 100, 0);
        EXPECT_EQ(f.timer.node.expires, 500 + (ktime_t)total * 100);
        now = f.timer.node.expires;
    }
}

} // namespace
