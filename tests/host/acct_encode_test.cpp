// The accounting record's number forms: comp_t values at the mantissa's
// edge and where rounding carries into the exponent, checked by decoding
// them as the accounting tools do; and the elapsed-time float against
// the host's own single-precision conversion (truncated, never rounded).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include <tovix/acct.h>

namespace {

unsigned long long decode_comp_t(comp_t c) { return (unsigned long long)(c & 0x1fff) << (3 * (c >> 13)); }

TEST(AcctCompT, Table)
{
    struct row {
        unsigned long value;
        comp_t encoded;
    } rows[] = {
        {0, 0},
        {1, 1},
        {8191, 8191},                  // the largest plain mantissa
        {8192, (1 << 13) | 1024},      // first value with an exponent
        {8000, 8000},                  // 20000 ticks of 4 ms in 1/100 s
        {10000, (1 << 13) | 1250},     // 25000 ticks: 9442
        {10004, (1 << 13) | 1251},     // bit 2 of the shifted-out bits rounds up: 9443
        {10003, (1 << 13) | 1250},     // bits 1..0 alone do not
        {65531, (1 << 13) | 8191},     // 8191.375: the largest mantissa of exponent 1
        {65532, (2 << 13) | 1024},     // 8191.5 rounds past 8191 into the next exponent
        {65536, (2 << 13) | 1024},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.encoded, encode_comp_t(r.value)) << r.value;
    EXPECT_EQ(9442, encode_comp_t(10000));
    EXPECT_EQ(9443, encode_comp_t(10004));
}

TEST(AcctCompT, DecodesWithinHalfAStep)
{
    // Only the last bit shifted out is looked at, and it is the half-step
    // bit: every value decodes to within half of its exponent's step.
    for (unsigned long v = 0; v < (1UL << 31); v = v * 5 / 4 + 1) {
        comp_t c = encode_comp_t(v);
        unsigned int exp = c >> 13;
        unsigned long long step = 1ULL << (3 * exp);
        unsigned long long back = decode_comp_t(c);
        EXPECT_LE(back > v ? back - v : v - back, step / 2) << v;
        EXPECT_LE(c & 0x1fff, 8191u);
    }
}

uint32_t host_float_bits(unsigned long long v)
{
    return std::bit_cast<uint32_t>((float)v);
}

TEST(AcctFloat, Table)
{
    EXPECT_EQ(0u, encode_float(0));
    EXPECT_EQ(0x3f800000u, encode_float(1));
    EXPECT_EQ(0x42c80000u, encode_float(100));        // one second in 1/100 s
    EXPECT_EQ(0x4e800000u, encode_float(1073741825)); // 2^30 + 1: the 1 is truncated away
    EXPECT_EQ(0x4b7fffffu, encode_float(16777215));   // 2^24 - 1: every bit still fits
    EXPECT_EQ(0x5f000000u, encode_float(1ULL << 63));
    EXPECT_EQ(0x5f7fffffu, encode_float(~0ULL));      // truncated, where a conversion rounds up to 2^64
}

TEST(AcctFloat, MatchesTheHostWhereNothingIsCut)
{
    // Values of at most 24 significant bits are exact in a float.
    for (unsigned long long m = 1; m < (1ULL << 24); m = m * 3 + 1)
        for (unsigned int shift = 0; shift + 24 <= 64; shift += 7)
            EXPECT_EQ(host_float_bits(m << shift), encode_float(m << shift)) << m << " << " << shift;
}

} // namespace
