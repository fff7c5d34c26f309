// Strict and lenient number parsing.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <tovix/errno.h>
#include <tovix/kstrtox.h>

namespace {

template <typename T>
struct Case {
    const char *text;
    unsigned int base;
    int rv;  // expected return
    T value; // expected result when rv is 0
};

// Runs one strict conversion over a table.  On failure the result must be
// left exactly as it was.
template <typename T>
void check_table(int (*fn)(const char *, unsigned int, T *), std::initializer_list<Case<T>> cases)
{
    for (const auto &c : cases) {
        const T sentinel = (T)0x5a;
        T out = sentinel;
        int rv = fn(c.text, c.base, &out);
        EXPECT_EQ(rv, c.rv) << "\"" << c.text << "\" base " << c.base;
        if (rv == 0) {
            EXPECT_EQ(out, c.value) << "\"" << c.text << "\" base " << c.base;
        } else {
            EXPECT_EQ(out, sentinel) << "result touched on error: \"" << c.text << "\"";
        }
    }
}

using ull = unsigned long long;
using ll = long long;

TEST(Kstrtox, Unsigned64)
{
    check_table<ull>(kstrtoull, {
        {"0", 10, 0, 0},
        {"42", 10, 0, 42},
        {"+42", 10, 0, 42},
        {"18446744073709551615", 10, 0, ULLONG_MAX},
        {"18446744073709551616", 10, -ERANGE, 0},
        {"99999999999999999999", 10, -ERANGE, 0},
        // Overflow is reported before the trailing junk.
        {"18446744073709551616x", 10, -ERANGE, 0},
        {"0xffffffffffffffff", 0, 0, ULLONG_MAX},
        {"0x10000000000000000", 0, -ERANGE, 0},
        {"01777777777777777777777", 0, 0, ULLONG_MAX},
        {"02000000000000000000000", 0, -ERANGE, 0},
        {"1111111111111111111111111111111111111111111111111111111111111111", 2, 0, ULLONG_MAX},
        {"10000000000000000000000000000000000000000000000000000000000000000", 2, -ERANGE, 0},
        {"102", 2, -EINVAL, 0},
        {"", 10, -EINVAL, 0},
        {"\n", 10, -EINVAL, 0},
        {"+", 10, -EINVAL, 0},
        {"++1", 10, -EINVAL, 0},
        {"-1", 10, -EINVAL, 0},
        {" 1", 10, -EINVAL, 0},
        {"1 ", 10, -EINVAL, 0},
        {"1\n", 10, 0, 1},
        {"1\n\n", 10, -EINVAL, 0},
        {"1\nx", 10, -EINVAL, 0},
        {"12a", 10, -EINVAL, 0},
    });
}

TEST(Kstrtox, BasePrefixes)
{
    check_table<ull>(kstrtoull, {
        {"0x1f", 0, 0, 31},
        {"0X1F", 0, 0, 31},
        {"017", 0, 0, 15},
        {"0", 0, 0, 0},
        {"08", 0, -EINVAL, 0},  // 8 is no octal digit
        {"0x", 0, -EINVAL, 0},  // octal 0, then an 'x'
        {"0xg", 0, -EINVAL, 0},
        {"0x1F", 16, 0, 31},
        {"1f", 16, 0, 31},
        {"0x", 16, -EINVAL, 0}, // the prefix alone has no digits
        {"0x10", 10, -EINVAL, 0},
        {"017", 10, 0, 17},
        {"017", 8, 0, 15},
        {"18", 8, -EINVAL, 0},
    });
}

TEST(Kstrtox, Signed64AcceptsMinusZeroAndTheMostNegative)
{
    check_table<ll>(kstrtoll, {
        {"-0", 10, 0, 0},
        {"-0\n", 10, 0, 0},
        {"-0x0", 0, 0, 0},
        {"-00", 0, 0, 0},
        {"+0", 10, 0, 0},
        {"-1", 10, 0, -1},
        {"-0x10", 0, 0, -16},
        {"9223372036854775807", 10, 0, LLONG_MAX},
        {"9223372036854775808", 10, -ERANGE, 0},
        {"-9223372036854775808", 10, 0, LLONG_MIN},
        {"-9223372036854775809", 10, -ERANGE, 0},
        {"-18446744073709551615", 10, -ERANGE, 0},
        {"-18446744073709551616", 10, -ERANGE, 0},
        {"+-1", 10, -EINVAL, 0},
        {"-+1", 10, -EINVAL, 0},
        {"--1", 10, -EINVAL, 0},
        {"-", 10, -EINVAL, 0},
        {"-\n", 10, -EINVAL, 0},
    });
}

TEST(Kstrtox, NarrowTypes)
{
    check_table<unsigned int>(kstrtouint, {
        {"42\n", 10, 0, 42},
        {"42\n\n", 10, -EINVAL, 0},
        {"42 ", 10, -EINVAL, 0},
        {"", 10, -EINVAL, 0},
        {"4294967295", 10, 0, 4294967295u},
        {"4294967296", 10, -ERANGE, 0},
        {"-1", 10, -EINVAL, 0},
        {"0x1F", 16, 0, 31},
        {"1f", 16, 0, 31},
    });
    check_table<int>(kstrtoint, {
        {"0x1f", 0, 0, 31},
        {"017", 0, 0, 15},
        {"08", 0, -EINVAL, 0},
        {"0x", 0, -EINVAL, 0},
        {"2147483647", 10, 0, INT_MAX},
        {"2147483648", 10, -ERANGE, 0},
        {"-2147483648", 10, 0, INT_MIN},
        {"-2147483649", 10, -ERANGE, 0},
        {"-0", 10, 0, 0},
    });
    check_table<u16>(kstrtou16, {
        {"65535", 10, 0, 65535},
        {"65536", 10, -ERANGE, 0},
        {"0xffff", 0, 0, 65535},
    });
    check_table<s16>(kstrtos16, {
        {"-32768", 10, 0, -32768},
        {"-32769", 10, -ERANGE, 0},
        {"32767", 10, 0, 32767},
        {"32768", 10, -ERANGE, 0},
        {"-0", 10, 0, 0},
    });
    check_table<u8>(kstrtou8, {
        {"255", 10, 0, 255},
        {"256", 10, -ERANGE, 0},
        {"0377", 0, 0, 255},
    });
    check_table<s8>(kstrtos8, {
        {"-128", 10, 0, -128},
        {"-129", 10, -ERANGE, 0},
        {"127", 10, 0, 127},
        {"128", 10, -ERANGE, 0},
        {"-0", 10, 0, 0},
    });
}

// long is 32 bits in the kernel; the host build must refuse what the
// kernel would, although its own long is wider.
TEST(Kstrtox, LongIsThirtyTwoBits)
{
    check_table<unsigned long>(_kstrtoul, {
        {"4294967295", 10, 0, 4294967295ul},
        {"4294967296", 10, -ERANGE, 0},
        {"0xffffffff\n", 0, 0, 0xfffffffful},
    });
    check_table<long>(_kstrtol, {
        {"2147483647", 10, 0, 2147483647l},
        {"2147483648", 10, -ERANGE, 0},
        {"-2147483648", 10, 0, -2147483647l - 1},
        {"-2147483649", 10, -ERANGE, 0},
        {"-0", 10, 0, 0},
    });
    check_table<unsigned long>(kstrtoul, {{"4294967296", 10, -ERANGE, 0}});
    check_table<long>(kstrtol, {{"-2147483649", 10, -ERANGE, 0}});
}

TEST(Kstrtox, ParseIntegerCountsDigitsAndMarksOverflow)
{
    struct {
        const char *text;
        unsigned int base;
        unsigned int rv;
        ull value; // checked when no overflow
    } cases[] = {
        {"123abc", 10, 3, 123},
        {"ffffZ", 16, 4, 0xffff},
        {"FfFf", 16, 4, 0xffff},
        {"89", 8, 0, 0},
        {"", 10, 0, 0},
        {"ffffffffffffffff", 16, 16, ULLONG_MAX},
        {"10000000000000000", 16, 17 | KSTRTOX_OVERFLOW, 0},
        // Digits past an overflow still count.
        {"99999999999999999999999 ", 10, 23 | KSTRTOX_OVERFLOW, 0},
    };
    for (const auto &c : cases) {
        ull value = 7;
        EXPECT_EQ(_parse_integer(c.text, c.base, &value), c.rv) << c.text;
        if (!(c.rv & KSTRTOX_OVERFLOW)) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(Kstrtox, FixupRadix)
{
    struct {
        const char *text;
        unsigned int base_in;
        unsigned int base_out;
        size_t skipped;
    } cases[] = {
        {"0x1", 0, 16, 2}, {"0X1", 0, 16, 2}, {"0xg", 0, 8, 0},  {"0x", 0, 8, 0},
        {"07", 0, 8, 0},   {"0", 0, 8, 0},    {"7", 0, 10, 0},   {"", 0, 10, 0},
        {"0xg", 16, 16, 2}, {"0x1", 10, 10, 0}, {"0x1", 8, 8, 0},
    };
    for (const auto &c : cases) {
        unsigned int base = c.base_in;
        const char *p = _parse_integer_fixup_radix(c.text, &base);
        EXPECT_EQ(base, c.base_out) << c.text << " base " << c.base_in;
        EXPECT_EQ((size_t)(p - c.text), c.skipped) << c.text << " base " << c.base_in;
    }
}

TEST(Kstrtox, SimpleStrto)
{
    char *end = nullptr;
    const char *s = "123abc";
    EXPECT_EQ(simple_strtoul(s, &end, 10), 123ul);
    EXPECT_EQ(end, s + 3);

    s = "0x";
    EXPECT_EQ(simple_strtoul(s, &end, 16), 0ul);
    EXPECT_EQ(end, s + 2);
    EXPECT_EQ(simple_strtoul(s, &end, 0), 0ul);
    EXPECT_EQ(end, s + 1);

    // Truncated to 32 bits, as on the target.
    EXPECT_EQ(simple_strtoul("99999999999", nullptr, 10), 99999999999ull % 4294967296ull);
    EXPECT_EQ(simple_strtol("4294967295", nullptr, 10), -1l);
    EXPECT_EQ(simple_strtol("2147483648", nullptr, 10), -2147483647l - 1);

    s = "-42z";
    EXPECT_EQ(simple_strtol(s, &end, 10), -42l);
    EXPECT_EQ(end, s + 3);
    s = "+42";
    EXPECT_EQ(simple_strtol(s, &end, 10), 0l);
    EXPECT_EQ(end, s);

    EXPECT_EQ(simple_strtoull("0x123456789abcdef0", nullptr, 0), 0x123456789abcdef0ull);
    // Overflow wraps silently.
    EXPECT_EQ(simple_strtoull("18446744073709551617", nullptr, 10), 1ull);
    EXPECT_EQ(simple_strtoll("-9223372036854775808", nullptr, 10), LLONG_MIN);
    EXPECT_EQ(simple_strtoll("-0x10", nullptr, 0), -16ll);
    s = " 5";
    EXPECT_EQ(simple_strtoull(s, &end, 10), 0ull);
    EXPECT_EQ(end, s);
}

TEST(Kstrtox, Memparse)
{
    struct {
        const char *text;
        ull value;
        size_t used;
    } cases[] = {
        {"4k", 4096, 2},
        {"4K", 4096, 2},
        {"2m", 2ull << 20, 2},
        {"2M", 2ull << 20, 2},
        {"1G", 1073741824ull, 2},
        {"3g", 3ull << 30, 2},
        {"12x", 12, 2},
        {"0x10K", 16384, 5},
        {"010k", 8192, 4},
        {"5", 5, 1},
        {"8T", 8, 1}, // only K, M and G are suffixes
        {"4kk", 4096, 2},
        {"16G,", 16ull << 30, 3},
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
        EXPECT_EQ((size_t)(end - c.text), c.used) << c.text;
        EXPECT_EQ(memparse(c.text, nullptr), c.value) << c.text;
    }
}

TEST(Kstrtox, GetOption)
{
    struct {
        const char *text;
        int rv;
        int value;   // when rv is not 0
        size_t used; // cursor advance
    } cases[] = {
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"-x", 0, 0, 0},
        {"-", 0, 0, 0},
        {",5", 0, 0, 0},
        {"7", 1, 7, 1},
        {"7 rest", 1, 7, 1},
        {"7,8", 2, 7, 2},
        {"7-9", 3, 7, 1},
        {"-5,", 2, -5, 3},
        {"0x10", 1, 16, 4},
        {"010,", 2, 8, 4},
    };
    for (const auto &c : cases) {
        std::string buf = c.text;
        char *cur = buf.data();
        int value = 12345;
        EXPECT_EQ(get_option(&cur, &value), c.rv) << c.text;
        EXPECT_EQ((size_t)(cur - buf.data()), c.used) << c.text;
        EXPECT_EQ(value, c.rv ? c.value : 12345) << c.text;
    }
    char *null_cursor = nullptr;
    int value = 3;
    EXPECT_EQ(get_option(&null_cursor, &value), 0);
    EXPECT_EQ(value, 3);
}

TEST(Kstrtox, GetOptions)
{
    struct {
        const char *text;
        int nints;
        std::vector<int> expect; // ints[0] (the count) and the values
        size_t stop;             // where the returned pointer points
    } cases[] = {
        {"1-3,5", 10, {4, 1, 2, 3, 5}, 5},
        {"7", 10, {1, 7}, 1},
        {"", 10, {0}, 0},
        {"1,2,3", 3, {2, 1, 2}, 4},
        {"1,2 rest", 10, {2, 1, 2}, 3},
        {"1-3", 10, {3, 1, 2, 3}, 3},
        {"1-1,4", 10, {2, 1, 4}, 5},
        {"-2-1", 10, {4, -2, -1, 0, 1}, 4},
        // A backwards range stops the list.
        {"5-3,9", 10, {0}, 2},
        // Ranges never write past the array.
        {"1-100", 5, {4, 1, 2, 3, 4}, 2},
        {"1-3", 3, {2, 1, 2}, 2},
        {"1-3", 4, {3, 1, 2, 3}, 3},
        {"9,1-100", 4, {3, 9, 1, 2}, 4},
        {"1,2", 1, {0}, 0},
    };
    for (const auto &c : cases) {
        // Exactly nints ints on the heap: AddressSanitizer catches a store past them.
        std::vector<int> ints(c.nints, -999);
        char *stop = get_options(c.text, c.nints, ints.data());
        EXPECT_EQ((size_t)(stop - c.text), c.stop) << c.text;
        ASSERT_EQ(ints[0], (int)c.expect.size() - 1) << c.text;
        for (size_t i = 1; i < c.expect.size(); i++)
            EXPECT_EQ(ints[i], c.expect[i]) << c.text << " [" << i << "]";
    }
}

} // namespace
