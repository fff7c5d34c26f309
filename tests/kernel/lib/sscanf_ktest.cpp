// Formatted input and text dumps as the 32-bit target runs them: long and
// size_t are 32 bits here, so "%l" and "%z" stores are one word, and the
// 64-bit conversions go through the compiler's helper routines.
#include <climits>

#include <tovix/hexdump.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/string_helpers.h>
#include <tovix/vsprintf.h>

namespace {

static_assert(sizeof(long) == 4 && sizeof(size_t) == 4, "the target is 32-bit");

// Each value sits between two guards; a store of the wrong width hits one.
template <typename T>
struct Guarded {
    u32 before = 0x5a5a5a5a;
    T value{};
    u32 after = 0xa5a5a5a5;
    bool intact() const { return before == 0x5a5a5a5a && after == 0xa5a5a5a5; }
};

void long_wraps_at_32_bits(ktest *t)
{
    Guarded<unsigned long> ul;
    KT_EXPECT_EQ(t, sscanf("4294967295", "%lu", &ul.value), 1);
    KT_EXPECT_EQ(t, ul.value, 4294967295UL);
    KT_EXPECT_EQ(t, sscanf("4294967296", "%lu", &ul.value), 1);
    KT_EXPECT_EQ(t, ul.value, 0);
    KT_EXPECT_EQ(t, sscanf("ffffffff", "%lx", &ul.value), 1);
    KT_EXPECT_EQ(t, ul.value, 0xffffffffUL);
    KT_EXPECT_EQ(t, sscanf("100000001", "%lx", &ul.value), 1);
    KT_EXPECT_EQ(t, ul.value, 1);
    KT_EXPECT(t, ul.intact());

    Guarded<long> l;
    KT_EXPECT_EQ(t, sscanf("2147483647", "%ld", &l.value), 1);
    KT_EXPECT_EQ(t, l.value, LONG_MAX);
    KT_EXPECT_EQ(t, sscanf("2147483648", "%ld", &l.value), 1);
    KT_EXPECT_EQ(t, l.value, LONG_MIN);
    KT_EXPECT_EQ(t, sscanf("-2147483649", "%ld", &l.value), 1);
    KT_EXPECT_EQ(t, l.value, LONG_MAX);
    KT_EXPECT_EQ(t, sscanf("-0x80000000", "%li", &l.value), 1);
    KT_EXPECT_EQ(t, l.value, LONG_MIN);
    KT_EXPECT(t, l.intact());

    Guarded<size_t> z;
    KT_EXPECT_EQ(t, sscanf("4294967297", "%zu", &z.value), 1);
    KT_EXPECT_EQ(t, z.value, 1);
    KT_EXPECT(t, z.intact());
}

void long_long_is_64_bits(ktest *t)
{
    Guarded<long long> ll;
    KT_EXPECT_EQ(t, sscanf("9223372036854775807", "%lld", &ll.value), 1);
    KT_EXPECT_EQ(t, ll.value, LLONG_MAX);
    KT_EXPECT_EQ(t, sscanf("-9223372036854775808", "%lld", &ll.value), 1);
    KT_EXPECT_EQ(t, ll.value, LLONG_MIN);
    KT_EXPECT_EQ(t, sscanf("99999999999", "%lld", &ll.value), 1);
    KT_EXPECT_EQ(t, ll.value, 99999999999LL);
    KT_EXPECT(t, ll.intact());

    Guarded<unsigned long long> ull;
    KT_EXPECT_EQ(t, sscanf("18446744073709551615", "%llu", &ull.value), 1);
    KT_EXPECT(t, ull.value == ULLONG_MAX);
    KT_EXPECT_EQ(t, sscanf("0x123456789abcdef0", "%llx", &ull.value), 1);
    KT_EXPECT(t, ull.value == 0x123456789abcdef0ULL);
    KT_EXPECT_EQ(t, sscanf("01777777777777777777777", "%llo", &ull.value), 1);
    KT_EXPECT(t, ull.value == ULLONG_MAX);
    KT_EXPECT(t, ull.intact());
}

// The digit reader stops at the width: nothing converted past it wraps
// into the result.
void width_stops_the_digits(ktest *t)
{
    int a = 0, b = 0, n = 0;
    KT_EXPECT_EQ(t, sscanf("99999999999", "%3d%n", &a, &n), 1);
    KT_EXPECT_EQ(t, a, 999);
    KT_EXPECT_EQ(t, n, 3);
    KT_EXPECT_EQ(t, sscanf("99999999999", "%3d%d", &a, &b), 2);
    KT_EXPECT_EQ(t, b, 99999999);
    long long ll = 0;
    KT_EXPECT_EQ(t, sscanf("123456789012345678901234", "%15lld", &ll), 1);
    KT_EXPECT_EQ(t, ll, 123456789012345LL);
    KT_EXPECT_EQ(t, sscanf("12345", "%2d%d", &a, &b), 2);
    KT_EXPECT_EQ(t, a, 12);
    KT_EXPECT_EQ(t, b, 345);
}

void narrow_and_text(ktest *t)
{
    Guarded<unsigned char> uc;
    KT_EXPECT_EQ(t, sscanf("255", "%hhu", &uc.value), 1);
    KT_EXPECT_EQ(t, uc.value, 255);
    KT_EXPECT(t, uc.intact());
    Guarded<short> s;
    KT_EXPECT_EQ(t, sscanf("70000", "%hd", &s.value), 1);
    KT_EXPECT_EQ(t, s.value, 4464);
    KT_EXPECT(t, s.intact());

    unsigned int key[4] = {};
    KT_EXPECT_EQ(t, sscanf("00000001-deadbeef-00000000-ffffffff", "%x-%x-%x-%x", &key[0], &key[1],
                           &key[2], &key[3]),
                 4);
    KT_EXPECT_EQ(t, key[1], 0xdeadbeefU);
    KT_EXPECT_EQ(t, key[3], 0xffffffffU);

    int unit = -1;
    char word[8];
    KT_EXPECT_EQ(t, sscanf("eth3", "eth%d", &unit), 1);
    KT_EXPECT_EQ(t, unit, 3);
    KT_EXPECT_EQ(t, sscanf("12 abc", "%d %s", &unit, word), 2);
    KT_EXPECT_STREQ(t, word, "abc");
    KT_EXPECT_EQ(t, sscanf("0x1f", "%d", &unit), 1);
    KT_EXPECT_EQ(t, unit, 0);
}

// Eight-byte groups are read and printed as 64-bit numbers; sizes divide
// 64-bit counts.
void dumps_and_sizes(ktest *t)
{
    static const u8 bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x41};
    char line[80];
    hex_dump_to_buffer(bytes, sizeof(bytes), 16, 8, line, sizeof(line), true);
    KT_EXPECT_STREQ(t, line, "0706050403020100 410e0d0c0b0a0908  ...............A");
    hex_dump_to_buffer(bytes + 1, 8, 16, 8, line, sizeof(line), false);
    KT_EXPECT_STREQ(t, line, "0807060504030201");
    hex_dump_to_buffer(bytes, 4, 16, 0, line, sizeof(line), false);
    KT_EXPECT_STREQ(t, line, "00 01 02 03");

    char size[16];
    string_get_size(18446744073709551615ULL, STRING_UNITS_10, size, sizeof(size));
    KT_EXPECT_STREQ(t, size, "18.4 EB");
    string_get_size(5ULL << 40, STRING_UNITS_2, size, sizeof(size));
    KT_EXPECT_STREQ(t, size, "5.00 TiB");
}

} // namespace

KTEST_SUITE(sscanf, KTEST_CASE(long_wraps_at_32_bits), KTEST_CASE(long_long_is_64_bits),
            KTEST_CASE(width_stops_the_digits), KTEST_CASE(narrow_and_text),
            KTEST_CASE(dumps_and_sizes));
