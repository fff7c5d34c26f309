// The UTF conversions: strict decoding of one UTF-8 sequence (overlong
// forms, surrogates, values past U+10FFFF and broken continuations are
// refused), every code point through encode and decode, and the whole-text
// conversions between UTF-8 and UTF-16 in both byte orders with their
// rules for broken pairs and short output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tovix/errno.h>
#include <tovix/nls.h>
#include <tovix/string.h>

namespace {

struct decode_case {
    const char *what;
    std::vector<u8> bytes;
    int inlen; // -1: all of bytes
    int ret;
    unicode_t value;
};

TEST(NlsUtf8, DecodesOneSequenceStrictly)
{
    const decode_case cases[] = {
        {"ascii", {0x41}, -1, 1, 0x41},
        {"two bytes", {0xc3, 0xa9}, -1, 2, 0xe9},
        {"three bytes", {0xe2, 0x82, 0xac}, -1, 3, 0x20ac},
        {"four bytes", {0xf0, 0x9f, 0x98, 0x80}, -1, 4, 0x1f600},
        {"last code point", {0xf4, 0x8f, 0xbf, 0xbf}, -1, 4, 0x10ffff},
        {"trailing bytes ignored", {0xc3, 0xa9, 0x41}, -1, 2, 0xe9},
        {"overlong NUL", {0xc0, 0x80}, -1, -1, 0},
        {"overlong slash", {0xc0, 0xaf}, -1, -1, 0},
        {"overlong three", {0xe0, 0x80, 0xaf}, -1, -1, 0},
        {"overlong four", {0xf0, 0x8f, 0xbf, 0xbf}, -1, -1, 0},
        {"high surrogate", {0xed, 0xa0, 0x80}, -1, -1, 0},
        {"low surrogate", {0xed, 0xbf, 0xbf}, -1, -1, 0},
        {"past U+10FFFF", {0xf4, 0x90, 0x80, 0x80}, -1, -1, 0},
        {"five-byte form", {0xf8, 0x88, 0x80, 0x80, 0x80}, -1, -1, 0},
        {"six-byte form", {0xfc, 0x84, 0x80, 0x80, 0x80, 0x80}, -1, -1, 0},
        {"lone continuation", {0x80}, -1, -1, 0},
        {"0xfe lead", {0xfe, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, -1, -1, 0},
        {"ASCII where a continuation belongs", {0xc3, 0x41}, -1, -1, 0},
        {"cut by the length", {0xe2, 0x82, 0xac}, 2, -1, 0},
        {"no input", {0x41}, 0, -1, 0},
    };
    for (const decode_case &c : cases) {
        unicode_t u = 0xdeadbeef;
        int inlen = c.inlen < 0 ? static_cast<int>(c.bytes.size()) : c.inlen;
        EXPECT_EQ(utf8_to_utf32(c.bytes.data(), inlen, &u), c.ret) << c.what;
        if (c.ret > 0) {
            EXPECT_EQ(u, c.value) << c.what;
        }
    }
}

TEST(NlsUtf8, EveryCodePointRoundTripsAndSurrogatesAreRefused)
{
    for (unicode_t u = 1; u <= 0x10ffff; u++) {
        u8 buf[6];
        int n = utf32_to_utf8(u, buf, sizeof(buf));
        if (u >= 0xd800 && u <= 0xdfff) {
            ASSERT_EQ(n, -1) << std::hex << u;
            continue;
        }
        int want = u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
        ASSERT_EQ(n, want) << std::hex << u;
        unicode_t back = 0;
        ASSERT_EQ(utf8_to_utf32(buf, n, &back), n) << std::hex << u;
        ASSERT_EQ(back, u);
        // One byte less room is no room.
        ASSERT_EQ(utf32_to_utf8(u, buf, n - 1), -1) << std::hex << u;
    }
    u8 buf[6];
    EXPECT_EQ(utf32_to_utf8(0x110000, buf, 6), -1);
    EXPECT_EQ(utf32_to_utf8(0x41, nullptr, 6), 0);
    ASSERT_EQ(utf32_to_utf8(0x1f600, buf, 6), 4);
    EXPECT_EQ(0, memcmp(buf, "\xf0\x9f\x98\x80", 4));
}

std::string to_utf8(const std::vector<char16_t> &units, enum utf16_endian endian, int maxout = 64)
{
    u8 out[64];
    memset(out, 0xaa, sizeof(out));
    int n = utf16s_to_utf8s(units.data(), static_cast<int>(units.size()), endian, out, maxout);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, maxout);
    return std::string(reinterpret_cast<char *>(out), n);
}

char16_t swapped(char16_t u) { return static_cast<char16_t>((u >> 8) | (u << 8)); }

TEST(NlsUtf16, ToUtf8PairsBrokenPairsAndRoom)
{
    struct row {
        const char *what;
        std::vector<char16_t> units;
        int maxout;
        std::string want;
    };
    const row rows[] = {
        {"ascii", {'a', 'b'}, 64, "ab"},
        {"pair for U+1F600", {0xd83d, 0xde00}, 64, "\xf0\x9f\x98\x80"},
        {"high surrogate then A", {0xd83d, 'A'}, 64, "A"},
        {"lone low surrogate skipped", {'x', 0xde00, 'y'}, 64, "xy"},
        {"high surrogate at the end", {'x', 0xd83d}, 64, "x"},
        {"two highs then a low: the second pairs", {0xd83d, 0xd83d, 0xde00}, 64, "\xf0\x9f\x98\x80"},
        {"zero unit ends the text", {'a', 0, 'b'}, 64, "a"},
        {"BMP characters", {0xe9, 0x20ac}, 64, "\xc3\xa9\xe2\x82\xac"},
        {"no room for a character: skipped", {0x20ac, 'b'}, 2, "b"},
        {"output full", {'a', 'b', 'c'}, 2, "ab"},
        {"pair with room for three", {0xd83d, 0xde00, 'z'}, 3, "z"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(to_utf8(r.units, UTF16_HOST_ENDIAN, r.maxout), r.want) << r.what;
        EXPECT_EQ(to_utf8(r.units, UTF16_LITTLE_ENDIAN, r.maxout), r.want) << r.what;
        std::vector<char16_t> be;
        for (char16_t u : r.units)
            be.push_back(swapped(u));
        EXPECT_EQ(to_utf8(be, UTF16_BIG_ENDIAN, r.maxout), r.want) << r.what;
    }
    // The input length bounds the reading even without a zero unit.
    const char16_t text[] = {'a', 'b', 'c'};
    u8 out[8];
    EXPECT_EQ(utf16s_to_utf8s(text, 2, UTF16_HOST_ENDIAN, out, 8), 2);
}

TEST(NlsUtf16, FromUtf8PairsOrdersAndRoomForOneUnit)
{
    const u8 grin[] = {0xf0, 0x9f, 0x98, 0x80, 0};
    char16_t out[8];
    memset(out, 0x55, sizeof(out));
    // Room for one unit: half a pair is never written.
    EXPECT_EQ(utf8s_to_utf16s(grin, 4, UTF16_HOST_ENDIAN, out, 1), 0);
    EXPECT_EQ(out[0], static_cast<char16_t>(0x5555));
    ASSERT_EQ(utf8s_to_utf16s(grin, 4, UTF16_HOST_ENDIAN, out, 2), 2);
    EXPECT_EQ(out[0], 0xd83d);
    EXPECT_EQ(out[1], 0xde00);
    ASSERT_EQ(utf8s_to_utf16s(grin, 4, UTF16_BIG_ENDIAN, out, 8), 2);
    EXPECT_EQ(0, memcmp(out, "\xd8\x3d\xde\x00", 4));
    ASSERT_EQ(utf8s_to_utf16s(grin, 4, UTF16_LITTLE_ENDIAN, out, 8), 2);
    EXPECT_EQ(0, memcmp(out, "\x3d\xd8\x00\xde", 4));

    const u8 mixed[] = "a\xc3\xa9\xe2\x82\xac";
    ASSERT_EQ(utf8s_to_utf16s(mixed, 6, UTF16_BIG_ENDIAN, out, 8), 3);
    EXPECT_EQ(0, memcmp(out, "\x00\x61\x00\xe9\x20\xac", 6));
    // A zero byte and the input length both end the text.
    const u8 cut[] = {'a', 'b', 0, 'c'};
    EXPECT_EQ(utf8s_to_utf16s(cut, 4, UTF16_HOST_ENDIAN, out, 8), 2);
    EXPECT_EQ(utf8s_to_utf16s(cut, 1, UTF16_HOST_ENDIAN, out, 8), 1);
    // A sequence the length cuts short, an overlong form and a surrogate.
    for (const char *bad : {"a\xe2\x82", "a\xc0\x80", "a\xed\xa0\x80"})
        EXPECT_EQ(utf8s_to_utf16s(reinterpret_cast<const u8 *>(bad), static_cast<int>(strlen(bad)),
                                  UTF16_HOST_ENDIAN, out, 8),
                  -EINVAL)
            << bad;
    // Output full: the rest is not read.
    EXPECT_EQ(utf8s_to_utf16s(reinterpret_cast<const u8 *>("abc"), 3, UTF16_HOST_ENDIAN, out, 2), 2);
}

TEST(NlsUtf16, RoundTripThroughBothForms)
{
    const std::string text = "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x98\x80!";
    char16_t units[32];
    int n = utf8s_to_utf16s(reinterpret_cast<const u8 *>(text.data()), static_cast<int>(text.size()),
                            UTF16_LITTLE_ENDIAN, units, 32);
    ASSERT_EQ(n, 10);
    u8 back[64];
    int m = utf16s_to_utf8s(units, n, UTF16_LITTLE_ENDIAN, back, sizeof(back));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), m), text);
}

} // namespace
