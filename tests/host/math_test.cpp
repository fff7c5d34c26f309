// Arithmetic helpers: the 64-bit divisions are checked against the host's
// native 64-bit arithmetic over edge tables and seeded random operands of
// every bit length.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include <tovix/bcd.h>
#include <tovix/gcd.h>
#include <tovix/int_sqrt.h>
#include <tovix/lcm.h>
#include <tovix/math64.h>
#include <tovix/reciprocal_div.h>

namespace {

// Operands spread over all bit lengths, so that both the 32-bit and the
// 64-bit divisor paths and every shift in between are taken.
class Operands {
public:
    explicit Operands(unsigned seed) : rng_(seed) {}
    u64 any()
    {
        unsigned bits = unsigned(rng_() % 65);
        u64 v = rng_();
        return bits == 64 ? v : v & ((u64(1) << bits) - 1);
    }
    u64 nonzero()
    {
        u64 v;
        while ((v = any()) == 0)
            ;
        return v;
    }
    u32 nonzero32()
    {
        u32 v;
        while ((v = u32(any())) == 0)
            ;
        return v;
    }

private:
    std::mt19937_64 rng_;
};

constexpr int kRandomRounds = 20000;

const u64 kEdges64[] = {0,
                        1,
                        2,
                        3,
                        9,
                        0x7fffffffull,
                        0x80000000ull,
                        0xffffffffull,
                        0x100000000ull,
                        0x100000001ull,
                        0x1ffffffffull,
                        0x200000000ull,
                        0x123456789abcdefull,
                        0x7fffffffffffffffull,
                        0x8000000000000000ull,
                        0xfffffffefffffffeull,
                        0xffffffff00000000ull,
                        0xfffffffffffffffeull,
                        0xffffffffffffffffull};

TEST(Div64, Div64By32MatchesNativeDivision)
{
    const u32 divisors[] = {1, 2, 3, 7, 10, 1000000000u, 0x7fffffffu, 0x80000000u, 0x80000001u, 0xffffffffu};
    auto check = [](u64 n, u32 base) {
        u64 q = n;
        u32 r = __div64_32(&q, base);
        ASSERT_EQ(q, n / base) << n << " / " << base;
        ASSERT_EQ(r, n % base) << n << " % " << base;
        unsigned long long q2 = n; // any unsigned 64-bit type will do
        ASSERT_EQ(do_div(q2, base), n % base);
        ASSERT_EQ(q2, n / base);
    };
    for (u64 n : kEdges64)
        for (u32 d : divisors)
            check(n, d);
    Operands ops(1);
    for (int i = 0; i < kRandomRounds; ++i)
        check(ops.any(), ops.nonzero32());
}

TEST(Div64, DivS64RemTruncatesTowardsZero)
{
    s32 rem;
    EXPECT_EQ(div_s64_rem(-7, 2, &rem), -3);
    EXPECT_EQ(rem, -1);
    EXPECT_EQ(div_s64_rem(7, -2, &rem), -3);
    EXPECT_EQ(rem, 1);
    EXPECT_EQ(div_s64_rem(-7, -2, &rem), 3);
    EXPECT_EQ(rem, -1);
    EXPECT_EQ(div_s64_rem(INT64_MIN, INT32_MIN, &rem), s64(u64(1) << 32));
    EXPECT_EQ(rem, 0);
    EXPECT_EQ(div_s64_rem(INT64_MIN + 1, INT32_MIN, &rem), (INT64_MIN + 1) / INT32_MIN);
    EXPECT_EQ(rem, (INT64_MIN + 1) % INT32_MIN);
    EXPECT_EQ(div_s64_rem(INT64_MIN, 1, &rem), INT64_MIN);
    EXPECT_EQ(div_s64_rem(INT64_MIN, -1, &rem), INT64_MIN) << "wraps";
    EXPECT_EQ(rem, 0);

    Operands ops(2);
    for (int i = 0; i < kRandomRounds; ++i) {
        s64 a = s64(ops.any());
        s32 b = s32(ops.nonzero32());
        if (a == INT64_MIN && b == -1)
            continue;
        ASSERT_EQ(div_s64_rem(a, b, &rem), a / b) << a << " / " << b;
        ASSERT_EQ(rem, a % b) << a << " % " << b;
    }
}

TEST(Div64, Div64U64MatchesNativeDivision)
{
    auto check = [](u64 a, u64 b) {
        u64 rem = 0xdead;
        ASSERT_EQ(div64_u64_rem(a, b, &rem), a / b) << a << " / " << b;
        ASSERT_EQ(rem, a % b) << a << " % " << b;
        ASSERT_EQ(div64_u64(a, b), a / b);
    };
    for (u64 a : kEdges64) {
        for (u64 b : kEdges64) {
            if (!b)
                continue;
            check(a, b);
            if (b + 1)
                check(a, b + 1);
            if (b > 1)
                check(a, b - 1);
        }
    }
    Operands ops(3);
    for (int i = 0; i < kRandomRounds; ++i) {
        u64 b = ops.nonzero();
        u64 q = ops.any() & 0xffffffff;
        // Dividends near multiples of the divisor stress the quotient
        // estimate's correction step.
        check(q * b, b);
        check(q * b + (b - 1), b);
        check(ops.any(), b);
    }
}

TEST(Div64, Div64S64)
{
    EXPECT_EQ(div64_s64(-7, 2), -3);
    EXPECT_EQ(div64_s64(7, -2), -3);
    EXPECT_EQ(div64_s64(-7, -2), 3);
    EXPECT_EQ(div64_s64(INT64_MIN, -1), INT64_MIN) << "the magnitude 2^63 wraps back";
    EXPECT_EQ(div64_s64(INT64_MIN, INT64_MIN), 1);
    EXPECT_EQ(div64_s64(INT64_MAX, INT64_MIN), 0);
    Operands ops(4);
    for (int i = 0; i < kRandomRounds; ++i) {
        s64 a = s64(ops.any()), b = s64(ops.nonzero());
        if (a == INT64_MIN && b == -1)
            continue;
        ASSERT_EQ(div64_s64(a, b), a / b) << a << " / " << b;
    }
}

TEST(Div64, IterDivForSmallQuotients)
{
    struct {
        u64 dividend;
        u32 divisor;
    } cases[] = {{0, 1000000000u},          {999999999, 1000000000u}, {1000000000, 1000000000u},
                 {3999999999ull, 1000000000u}, {17, 1},                {0x1ffffffffull, 0xffffffffu}};
    for (auto &c : cases) {
        u64 rem = 0xdead;
        EXPECT_EQ(iter_div_u64_rem(c.dividend, c.divisor, &rem), c.dividend / c.divisor) << c.dividend;
        EXPECT_EQ(rem, c.dividend % c.divisor) << c.dividend;
    }
}

TEST(ReciprocalDiv, Records)
{
    struct reciprocal_value r = reciprocal_value(1);
    EXPECT_EQ(r.m, 1u);
    EXPECT_EQ(r.sh1, 0);
    EXPECT_EQ(r.sh2, 0);
    // l = 2: m = floor(2^32 / 3) + 1.
    r = reciprocal_value(3);
    EXPECT_EQ(r.m, 0x55555556u);
    EXPECT_EQ(r.sh1, 1);
    EXPECT_EQ(r.sh2, 1);
    // Powers of two need no multiplier: m = 1 and the shifts do it.
    r = reciprocal_value(1u << 20);
    EXPECT_EQ(r.m, 1u);
    EXPECT_EQ(r.sh1 + r.sh2, 20);
}

TEST(ReciprocalDiv, ExactForEveryDividendTried)
{
    std::vector<u32> divisors = {1, 2, 3, 5, 6, 7, 10, 11, 100, 641, 1u << 16, 0x7fffffffu,
                                 0x80000000u, 0x80000001u, 0xfffffffeu, 0xffffffffu};
    Operands ops(5);
    for (int i = 0; i < 200; ++i)
        divisors.push_back(ops.nonzero32());
    for (u32 d : divisors) {
        struct reciprocal_value r = reciprocal_value(d);
        std::vector<u32> dividends = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, 0x7fffffffu, 0x80000000u,
                                      0xfffffffeu, 0xffffffffu, 0xffffffffu - 0xffffffffu % d};
        for (int i = 0; i < 100; ++i)
            dividends.push_back(u32(ops.any()));
        for (u32 a : dividends)
            ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
    }
}

TEST(IntSqrt, FloorAtEveryPerfectSquare)
{
    EXPECT_EQ(int_sqrt(0), 0u);
    EXPECT_EQ(int_sqrt(1), 1u);
    EXPECT_EQ(int_sqrt(2), 1u);
    EXPECT_EQ(int_sqrt(15), 3u);
    EXPECT_EQ(int_sqrt(16), 4u);
    EXPECT_EQ(int_sqrt(0xffffffffu), 65535u);
    for (u32 k = 2; k <= 65535; ++k) {
        ASSERT_EQ(int_sqrt(k * k), k);
        ASSERT_EQ(int_sqrt(k * k - 1), k - 1);
    }
}

TEST(GcdLcm, Values)
{
    struct {
        u32 a, b, gcd, lcm;
    } cases[] = {
        {0, 0, 0, 0},      {0, 5, 5, 5},        {5, 0, 5, 5},      {4, 6, 2, 12},    {6, 4, 2, 12},
        {7, 13, 1, 91},    {12, 12, 12, 12},    {1, 0xffffffffu, 1, 0xffffffffu}, {4096, 64, 64, 4096},
        // The products overflow 32 bits; the least common multiples do not.
        {0x10000, 0x10000, 0x10000, 0x10000}, {0x30000, 0x20000, 0x10000, 0x60000},
    };
    for (auto &c : cases) {
        EXPECT_EQ(gcd(c.a, c.b), c.gcd) << c.a << ", " << c.b;
        EXPECT_EQ(lcm(c.a, c.b), c.lcm) << c.a << ", " << c.b;
    }
}

TEST(Bcd, RoundTrip)
{
    EXPECT_EQ(_bcd2bin(0x59), 59u);
    EXPECT_EQ(_bin2bcd(59), 0x59);
    EXPECT_EQ(_bcd2bin(0x00), 0u);
    EXPECT_EQ(_bcd2bin(0x99), 99u);
    EXPECT_EQ(_bin2bcd(10), 0x10);
    EXPECT_EQ(_bin2bcd(9), 0x09);
    EXPECT_EQ(_bcd2bin(0x10), 10u);
    for (unsigned v = 0; v < 100; ++v)
        EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v);
}

} // namespace
