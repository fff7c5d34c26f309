// Backslash escapes and human-readable sizes.
#include <gtest/gtest.h>

#include <string>

#include <tovix/string.h>
#include <tovix/string_helpers.h>

namespace {

struct UnescapeCase {
    const char *src;
    unsigned int flags;
    std::string out; // may hold NULs
};

TEST(StringUnescape, Classes)
{
    const UnescapeCase cases[] = {
        {"\\n", UNESCAPE_ANY, "\n"},
        {"\\r\\t\\v\\f", UNESCAPE_SPACE, "\r\t\v\f"},
        {"\\101", UNESCAPE_ANY, "A"},
        {"\\1234", UNESCAPE_OCTAL, "S4"},
        {"\\0", UNESCAPE_OCTAL, std::string(1, '\0')},
        {"\\08", UNESCAPE_OCTAL, std::string("\0" "8", 2)},
        // A value of 32 or more takes no further digit.
        {"\\400", UNESCAPE_OCTAL, " 0"},
        {"\\x41z", UNESCAPE_ANY, "Az"},
        {"\\x4", UNESCAPE_HEX, "\x04"},
        {"\\xfFf", UNESCAPE_HEX, "\xff" "f"},
        {"\\xg", UNESCAPE_ANY, "\\xg"},
        {"\\\"\\\\\\a\\e", UNESCAPE_SPECIAL, "\"\\\a\033"},
        {"\\q", UNESCAPE_ANY, "\\q"},
        {"a\\", UNESCAPE_ANY, "a\\"},
        {"\\\\n", UNESCAPE_ANY, "\\n"},
        // Only the classes asked for.
        {"\\n\\101\\x41\\e", 0, "\\n\\101\\x41\\e"},
        {"\\n\\101\\x41\\e", UNESCAPE_OCTAL, "\\nA\\x41\\e"},
        {"\\n\\101\\x41\\e", UNESCAPE_HEX | UNESCAPE_SPECIAL, "\\n\\101A\033"},
        {"plain text", UNESCAPE_ANY, "plain text"},
    };
    for (const auto &c : cases) {
        char dst[64];
        memset(dst, 'Z', sizeof(dst));
        int n = string_unescape(c.src, dst, sizeof(dst), c.flags);
        EXPECT_EQ(std::string(dst, n > 0 ? n : 0), c.out) << c.src;
        EXPECT_EQ(dst[n], '\0') << c.src;
    }
}

TEST(StringUnescape, SizeBoundsTheOutput)
{
    struct {
        const char *src;
        size_t size;
        const char *out;
    } cases[] = {
        {"abcdef", 4, "abc"},
        {"abc", 4, "abc"},
        {"abc", 1, ""},
        // An escape needs two units of size: with only one left, the
        // backslash is copied as it stands.
        {"\\n\\n", 2, "\\"},
        {"\\n\\n", 3, "\n"},
        {"\\n\\n", 5, "\n\n"},
        {"x\\101", 3, "x\\"},
    };
    for (const auto &c : cases) {
        char dst[16];
        memset(dst, 'Z', sizeof(dst));
        int n = string_unescape(c.src, dst, c.size, UNESCAPE_ANY);
        EXPECT_STREQ(dst, c.out) << c.src << " size " << c.size;
        EXPECT_EQ(n, (int)strlen(c.out));
        for (size_t i = c.size; i < sizeof(dst); i++)
            EXPECT_EQ(dst[i], 'Z') << c.src << " size " << c.size << " byte " << i;
    }

    char untouched = 'Z';
    EXPECT_EQ(string_unescape("abc", &untouched, 0, UNESCAPE_ANY), 0);
    EXPECT_EQ(untouched, 'Z');
}

TEST(StringUnescape, InPlace)
{
    char buf[] = "a\\tb\\x41\\\\c";
    EXPECT_EQ(string_unescape(buf, buf, sizeof(buf), UNESCAPE_ANY), 6);
    EXPECT_STREQ(buf, "a\tbA\\c");
}

TEST(StringGetSize, ThreeFiguresNoRounding)
{
    struct {
        unsigned long long size;
        string_size_units units;
        const char *text;
    } cases[] = {
        {1024, STRING_UNITS_2, "1.00 KiB"},
        {1000, STRING_UNITS_10, "1.00 kB"},
        {1536, STRING_UNITS_2, "1.50 KiB"},
        {10240, STRING_UNITS_2, "10.0 KiB"},
        {999, STRING_UNITS_2, "999 B"},
        {1000, STRING_UNITS_2, "1000 B"},
        {1048575, STRING_UNITS_2, "1023 KiB"},
        {1048576, STRING_UNITS_2, "1.00 MiB"},
        {0, STRING_UNITS_10, "0 B"},
        {1999, STRING_UNITS_10, "1.99 kB"},
        {999999, STRING_UNITS_10, "999 kB"},
        {12345678, STRING_UNITS_10, "12.3 MB"},
        {123456789, STRING_UNITS_10, "123 MB"},
        {4000000000000ULL, STRING_UNITS_10, "4.00 TB"},
        {18446744073709551615ULL, STRING_UNITS_10, "18.4 EB"},
        {18446744073709551615ULL, STRING_UNITS_2, "15.9 EiB"},
    };
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_EQ(string_get_size(c.size, c.units, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, c.text) << c.size;
    }

    char small[5];
    memset(small, 'Z', sizeof(small));
    string_get_size(1536, STRING_UNITS_2, small, 4);
    EXPECT_STREQ(small, "1.5");
    EXPECT_EQ(small[4], 'Z');
}

} // namespace
