// The printf engine: return values and truncation, every conversion with
// its flags, width and precision, a differential run against the host C
// library where the two must agree, and fixed tables where they differ.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

namespace {

// The host C library's formatter, reached before the kernel headers rename
// the name to ours.
int host_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

} // namespace

#include <tovix/slab.h>
#include <tovix/vsprintf.h>

namespace {

// Ours, without the format attribute: the tests feed formats the host's
// format checker does not know (%ld with a 32-bit long, %n, invalid ones).
int kernel_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int kernel_scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int kernel_vsprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

constexpr char kSentinel = '\x7e';
int g_last_ret;

// Formats into a large buffer and returns the text up to the reported
// length; checks the NUL and that nothing was written after it.
std::string kfmt(const char *fmt, ...)
{
    static std::vector<char> buf(1 << 17);
    std::fill(buf.begin(), buf.end(), kSentinel);
    va_list ap;
    va_start(ap, fmt);
    g_last_ret = vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    if (g_last_ret < 0 || static_cast<size_t>(g_last_ret) + 2 > buf.size()) {
        ADD_FAILURE() << "unexpected length " << g_last_ret << " for \"" << fmt << "\"";
        return {};
    }
    EXPECT_EQ(buf[g_last_ret], '\0') << "no NUL after \"" << fmt << "\"";
    EXPECT_EQ(buf[g_last_ret + 1], kSentinel) << "written past the NUL by \"" << fmt << "\"";
    return std::string(buf.data(), static_cast<size_t>(g_last_ret));
}

// The text and the returned length (the length of the text when nothing
// is cut off).
#define EXPECT_FMT(expected, ...)                                            \
    do {                                                                     \
        const std::string expected_ = (expected);                            \
        EXPECT_EQ(kfmt(__VA_ARGS__), expected_);                             \
        EXPECT_EQ(g_last_ret, static_cast<int>(expected_.size())) << "length"; \
    } while (0)

size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        ++n;
    return n;
}

// ------------------------------------------------------------ lengths

TEST(VsprintfLength, NullBufferWithSizeZeroOnlyMeasures)
{
    EXPECT_EQ(kernel_snprintf(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(kernel_snprintf(nullptr, 0, "%s and %s", "this", "that"), 13);
    EXPECT_EQ(kernel_snprintf(nullptr, 0, ""), 0);
}

TEST(VsprintfLength, TruncationKeepsTheFullLengthAndEndsInNul)
{
    struct Case {
        size_t size;
        const char *stored;
    };
    // "12345" cut at every size: the last byte of the buffer is the NUL.
    const Case cases[] = {
        {0, nullptr}, {1, ""}, {2, "1"}, {3, "12"}, {5, "1234"}, {6, "12345"}, {7, "12345"},
    };
    for (const Case &c : cases) {
        char buf[8];
        std::fill(std::begin(buf), std::end(buf), kSentinel);
        EXPECT_EQ(kernel_snprintf(buf, c.size, "%d", 12345), 5) << "size " << c.size;
        if (c.stored) {
            EXPECT_EQ(std::string(buf), c.stored) << "size " << c.size;
        }
        size_t used = c.stored ? std::string(c.stored).size() + 1 : 0;
        for (size_t i = used; i < sizeof(buf); ++i)
            EXPECT_EQ(buf[i], kSentinel) << "size " << c.size << " byte " << i;
    }
}

TEST(VsprintfLength, TruncationInsideEachKindOfItem)
{
    using Call = std::function<int(char *, size_t)>;
    struct Case {
        const char *what;
        Call call;
        size_t size;
        const char *stored;
        int full;
    };
    // The cut falls inside a literal run, padding, a string, a number's
    // prefix and zero fill, a character's padding and a pointer.
    const Case cases[] = {
        {"literal", [](char *b, size_t n) { return kernel_snprintf(b, n, "literal text"); }, 5,
         "lite", 12},
        {"padding", [](char *b, size_t n) { return kernel_snprintf(b, n, "%8s|", "abcd"); }, 4,
         "   ", 9},
        {"string", [](char *b, size_t n) { return kernel_snprintf(b, n, "%s|", "abcd"); }, 3, "ab",
         5},
        {"prefix", [](char *b, size_t n) { return kernel_snprintf(b, n, "%#010x", 0xabu); }, 2, "0",
         10},
        {"zero fill", [](char *b, size_t n) { return kernel_snprintf(b, n, "%#010x", 0xabu); }, 4,
         "0x0", 10},
        {"char", [](char *b, size_t n) { return kernel_snprintf(b, n, "%-6c|", 'A'); }, 3, "A ", 7},
        {"pointer",
         [](char *b, size_t n) {
             return kernel_snprintf(b, n, "%p", reinterpret_cast<void *>(0xc0001234u));
         },
         5, "c000", 8},
    };
    for (const Case &c : cases) {
        char buf[16];
        std::fill(std::begin(buf), std::end(buf), kSentinel);
        EXPECT_EQ(c.call(buf, c.size), c.full) << c.what;
        EXPECT_EQ(std::string(buf), c.stored) << c.what;
        EXPECT_EQ(buf[c.size], kSentinel) << c.what;
    }
}

TEST(VsprintfLength, SizeAboveIntMaxWarnsOnceAndTouchesNothing)
{
    // Only this test makes the warning; a repeated run sees it already given.
    static bool first_run = true;
    host_printk_log().clear();
    char buf[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_EQ(kernel_snprintf(buf, static_cast<size_t>(INT_MAX) + 1, "abc"), 0);
    EXPECT_EQ(kernel_snprintf(buf, SIZE_MAX, "%d", 5), 0);
    EXPECT_EQ(kernel_scnprintf(buf, static_cast<size_t>(INT_MAX) + 1, "abc"), 0);
    for (char c : buf)
        EXPECT_EQ(c, kSentinel);
    const std::string &log = host_printk_log();
    EXPECT_EQ(count_of(log, "[ cut here ]"), first_run ? 1u : 0u) << log;
    if (first_run) {
        // The generic warning: the cut line, then the place, at warning level.
        EXPECT_EQ(log.rfind("\0014------------[ cut here ]------------\n"
                            "\0014WARNING: CPU: 0 PID: 0 at ",
                            0),
                  0u)
            << log;
        EXPECT_NE(log.find("vsprintf.cpp:"), std::string::npos) << log;
        EXPECT_NE(log.find("<stack trace>"), std::string::npos) << log;
    }
    first_run = false;
    // INT_MAX itself is a valid size.
    EXPECT_EQ(kernel_snprintf(buf, INT_MAX, "ab"), 2);
    EXPECT_EQ(std::string(buf), "ab");
}

TEST(VsprintfLength, ScnprintfReturnsWhatWasStored)
{
    char buf[8];
    EXPECT_EQ(kernel_scnprintf(buf, 3, "%d", 12345), 2);
    EXPECT_EQ(std::string(buf), "12");
    EXPECT_EQ(kernel_scnprintf(buf, 0, "%d", 12345), 0);
    EXPECT_EQ(kernel_scnprintf(nullptr, 0, "%d", 12345), 0);
    EXPECT_EQ(kernel_scnprintf(buf, 1, "%d", 12345), 0);
    EXPECT_EQ(kernel_scnprintf(buf, 5, "%d", 12345), 4);
    EXPECT_EQ(kernel_scnprintf(buf, 6, "%d", 12345), 5);
    EXPECT_EQ(kernel_scnprintf(buf, 8, "%d", 12345), 5);
    EXPECT_EQ(kernel_scnprintf(buf, 8, ""), 0);
    EXPECT_EQ(scnprintf(buf, sizeof(buf), "%s", "overflowing"), 7);
    EXPECT_EQ(std::string(buf), "overflo");
}

TEST(VsprintfLength, ScnprintfAppendLoopNeverRunsPastTheBuffer)
{
    // The usual pattern of appending pieces: with vsnprintf's return value
    // the position would run past the end, with scnprintf's it stops.
    char buf[10];
    std::fill(std::begin(buf), std::end(buf), kSentinel);
    size_t len = 0;
    for (int i = 0; i < 10; ++i)
        len += static_cast<size_t>(kernel_scnprintf(buf + len, sizeof(buf) - len, "%d,", i));
    EXPECT_EQ(len, sizeof(buf) - 1);
    EXPECT_EQ(std::string(buf), "0,1,2,3,4");
}

TEST(VsprintfLength, SprintfAndVsprintfWriteTheWholeText)
{
    char buf[64];
    std::fill(std::begin(buf), std::end(buf), kSentinel);
    EXPECT_EQ(sprintf(buf, "%s-%d-%x", "ab", -5, 255u), 8);
    EXPECT_EQ(std::string(buf), "ab--5-ff");
    EXPECT_EQ(buf[9], kSentinel);
    EXPECT_EQ(kernel_vsprintf(buf, "[%5u]", 42u), 7);
    EXPECT_EQ(std::string(buf), "[   42]");
}

// ------------------------------------------------------------ allocation

TEST(VsprintfAlloc, KasprintfAllocatesExactlyTheText)
{
    char *p = kasprintf(GFP_KERNEL_CTX, "%s=%d", "answer", 42);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), "answer=42");
    kfree(p);

    // The sanitizer checks that the 1000 characters and the NUL fit exactly.
    p = kasprintf(GFP_KERNEL_CTX, "%1000d", 7);
    ASSERT_NE(p, nullptr);
    std::string s(p);
    EXPECT_EQ(s.size(), 1000u);
    EXPECT_EQ(s.back(), '7');
    kfree(p);

    p = kasprintf(GFP_KERNEL_CTX, "%s", "");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), "");
    kfree(p);
}

TEST(VsprintfAlloc, KasprintfReturnsNullWhenMemoryIsShort)
{
    host_fail_allocs_after(0);
    EXPECT_EQ(kasprintf(GFP_KERNEL_CTX, "%d", 1), nullptr);
    host_fail_allocs_after(-1);

    host_set_slab_available(false);
    EXPECT_EQ(kasprintf(GFP_ATOMIC_CTX, "x"), nullptr);
    host_set_slab_available(true);
}

// ------------------------------------------------------------ conversions

TEST(VsprintfIntegers, EdgeCases)
{
    EXPECT_FMT("0", "%.0d", 0);
    EXPECT_FMT("00007", "%05.3d", 7);
    EXPECT_FMT("7    ", "%-05d", 7);
    EXPECT_FMT("+5", "%+d", 5);
    EXPECT_FMT(" 5", "% d", 5);
    EXPECT_FMT("+5", "%+ d", 5);
    EXPECT_FMT("-5", "% d", -5);
    EXPECT_FMT("5", "%+u", 5u);
    EXPECT_FMT("5", "% u", 5u);
    EXPECT_FMT("ff", "%+x", 255u);
    EXPECT_FMT("0", "%#o", 0u);
    EXPECT_FMT("010", "%#o", 8u);
    EXPECT_FMT("0XFF", "%#X", 255u);
    EXPECT_FMT("      0xff", "%#10x", 255u);
    EXPECT_FMT("0x000000ff", "%#010x", 255u);
    EXPECT_FMT("0xff      |", "%-#10x|", 255u);
    EXPECT_FMT("-0007", "%05d", -7);
    EXPECT_FMT("+0007", "%+05d", 7);
    EXPECT_FMT("  -007", "%6.3d", -7);
    EXPECT_FMT("-1", "%hhd", 255);
    EXPECT_FMT("255", "%hhu", -1);
    EXPECT_FMT("1", "%hu", 65537);
    EXPECT_FMT("-32768", "%hd", 32768);
    EXPECT_FMT("-9223372036854775808", "%lld", INT64_MIN);
    EXPECT_FMT("18446744073709551615", "%llu", UINT64_MAX);
    EXPECT_FMT("1777777777777777777777", "%llo", UINT64_MAX);
    EXPECT_FMT("ffffffffffffffff", "%llx", UINT64_MAX);
    EXPECT_FMT("-2147483648", "%d", INT_MIN);
    EXPECT_FMT("-2147483648", "%i", INT_MIN);
    EXPECT_FMT("4294967295", "%u", UINT32_MAX);
    EXPECT_FMT("37777777777", "%o", UINT32_MAX);
    EXPECT_FMT("DEADBEEF", "%X", 0xdeadbeefu);
}

TEST(VsprintfIntegers, LengthModifiersOfThe32BitTarget)
{
    // long, size_t and ptrdiff_t are single 32-bit words on the target.
    EXPECT_FMT("-2147483648", "%ld", INT32_MIN);
    EXPECT_FMT("4294967295", "%lu", UINT32_MAX);
    EXPECT_FMT("ffffffff", "%lx", UINT32_MAX);
    EXPECT_FMT("-1", "%zd", -1);
    EXPECT_FMT("4294967295", "%zu", UINT32_MAX);
    EXPECT_FMT("ffffffff", "%zx", -1);
    EXPECT_FMT("4294967295", "%Zu", UINT32_MAX);
    EXPECT_FMT("-5", "%td", -5);
    EXPECT_FMT("fffffffb", "%zx", -5);
    // ptrdiff_t is one 32-bit word: an unsigned conversion of a negative
    // difference shows 32 bits, never a sign-extended 64.
    EXPECT_FMT("fffffffb", "%tx", -5);
    EXPECT_FMT("4294967295", "%tu", -1);
    EXPECT_FMT("-1", "%ti", -1);
    EXPECT_FMT("7fffffff", "%tx", INT32_MAX);
    // "L" means long long like "ll"; other doubled letters are not merged.
    EXPECT_FMT("1099511627776", "%Lu", 1ULL << 40);
    EXPECT_FMT("%Ld", "%LLd", 1LL);
    EXPECT_FMT("%hd", "%hhhd", 1);
    EXPECT_FMT("%Zd", "%lZd", 1);
    // Arguments after a 64-bit one line up.
    EXPECT_FMT("1 2 3", "%d %lld %d", 1, 2LL, 3);
}

TEST(VsprintfIntegers, DecimalDigitsAcrossTheConverterBoundaries)
{
    // Each decimal path in turn: one digit, the 16- and 11-bit reciprocals
    // below 10^4, the 32-bit one below 10^8, then the base-10000 groups
    // with and without a top part.
    const struct {
        unsigned long long n;
        const char *text;
    } cases[] = {
        {0, "0"},
        {9, "9"},
        {10, "10"},
        {999, "999"},
        {1000, "1000"},
        {9999, "9999"},
        {10000, "10000"},
        {99999999, "99999999"},
        {100000000, "100000000"},
        {100000001, "100000001"},
        {4294967295ULL, "4294967295"},
        {4294967296ULL, "4294967296"},
        {999999999999ULL, "999999999999"},
        {1000000000000ULL, "1000000000000"},
        {281474976710655ULL, "281474976710655"},
        {281474976710656ULL, "281474976710656"},
        {1000000000000000ULL, "1000000000000000"},
        {10000000000000000000ULL, "10000000000000000000"},
        {18446744073709551615ULL, "18446744073709551615"},
    };
    for (const auto &c : cases)
        EXPECT_FMT(c.text, "%llu", c.n);
}

TEST(VsprintfIntegers, WidthAndPrecisionFromArguments)
{
    EXPECT_FMT("7   |", "%*d|", -4, 7);
    EXPECT_FMT("   7|", "%*d|", 4, 7);
    EXPECT_FMT("  007|", "%*.*d|", 5, 3, 7);
    EXPECT_FMT("007  |", "%-*.*d|", 5, 3, 7);
    EXPECT_FMT("42", "%.*d", -1, 42); // a negative precision counts as 0
    EXPECT_FMT("0", "%.*d", -1, 0);
    // Width arrives as an int and is kept in 16 bits.
    EXPECT_FMT(std::string(4463, ' ') + "7", "%*d", 70000, 7);
    EXPECT_FMT("    7", "%*d", 65536 + 5, 7);
    EXPECT_FMT("7" + std::string(4463, ' '), "%*d", -70000, 7);
    EXPECT_FMT(std::string(4463, '0') + "7", "%.*d", 70000, 7);
    // A '*' is consumed even when the conversion turns out invalid.
    EXPECT_FMT("%y7", "%*y%d", 5, 7);
}

TEST(VsprintfIntegers, DigitWidthsAndPrecisionsWrapAt16Bits)
{
    EXPECT_FMT(std::string(4463, ' ') + "7", "%70000d", 7);
    EXPECT_FMT(std::string(4463, '0') + "7", "%.70000d", 7);
    // A width whose 16-bit form is negative pads nothing; such a precision
    // counts as 0.
    EXPECT_FMT("7", "%40000d", 7);
    EXPECT_FMT("7", "%.40000d", 7);
    EXPECT_FMT("0", "%.40000d", 0);
}

TEST(VsprintfIntegers, BareDotMeansNoPrecision)
{
    EXPECT_FMT("0", "%.d", 0);
    EXPECT_FMT("ff", "%.x", 255u);
    EXPECT_FMT("    3", "%5.d", 3);
    EXPECT_FMT("00003", "%05.d", 3); // zero padding survives: no precision
    EXPECT_FMT("abc", "%.s", "abc");
}

TEST(VsprintfIntegers, PrefixAndZeroRulesThatDifferFromC)
{
    // "0x" even for zero; precision and zero padding combine; the octal
    // prefix comes on top of the precision's zeros.
    EXPECT_FMT("0x0", "%#x", 0u);
    EXPECT_FMT("  0x0", "%#5x", 0u);
    EXPECT_FMT("0x000000", "%#08x", 0u);
    EXPECT_FMT("0", "%.0x", 0u);
    EXPECT_FMT("0", "%.0o", 0u);
    EXPECT_FMT("0", "%#.0o", 0u);
    EXPECT_FMT("0010", "%#.3o", 8u);
    EXPECT_FMT("000000ab", "%08.3x", 0xabu);
    EXPECT_FMT("-0007", "%05.2d", -7);
    EXPECT_FMT("5", "%#d", 5);
    EXPECT_FMT("5", "%#u", 5u);
    EXPECT_FMT("7    |", "%--5d|", 7); // repeated flags are harmless
}

TEST(VsprintfChars, WidthJustificationAndIgnoredFlags)
{
    EXPECT_FMT("    A", "%5c", 'A');
    EXPECT_FMT("A    |", "%-5c|", 'A');
    EXPECT_FMT("A", "%0c", 'A');
    EXPECT_FMT("    A", "%05c", 'A'); // no zero padding
    EXPECT_FMT("A", "%.0c", 'A');     // precision ignored
    EXPECT_FMT("  A", "%3.5c", 'A');
    EXPECT_FMT("A  |", "%*c|", -3, 'A');
    EXPECT_FMT("A", "%lc", 'A');
    EXPECT_FMT("A", "%c", 0x141); // one byte of the int
    EXPECT_FMT("\xff", "%c", -1);
    EXPECT_FMT(std::string("a\0b", 3), "a%cb", 0); // a NUL is stored and counted
}

TEST(VsprintfStrings, NullLowPointersPrecisionAndPadding)
{
    EXPECT_FMT("(null)", "%s", static_cast<const char *>(nullptr));
    EXPECT_FMT("(null)", "%s", reinterpret_cast<const char *>(1));
    EXPECT_FMT("(null)", "%s", reinterpret_cast<const char *>(4095));
    EXPECT_FMT("  (null)", "%8s", static_cast<const char *>(nullptr));
    EXPECT_FMT("(n", "%.2s", static_cast<const char *>(nullptr));
    EXPECT_FMT("   ab", "%05s", "ab");
    EXPECT_FMT("ab   |", "%-5s|", "ab");
    EXPECT_FMT("ab   |", "%*s|", -5, "ab");
    EXPECT_FMT("", "%.*s", -1, "abc"); // negative precision counts as 0
    EXPECT_FMT("abc", "%.*s", 3, "abcdef");
    EXPECT_FMT("abc", "%+ #s", "abc");
    EXPECT_FMT("abc", "%ls", "abc");
    EXPECT_FMT("abc", "%hhs", "abc");
    EXPECT_FMT("", "%s", "");
    EXPECT_FMT("     ", "%5s", "");
}

TEST(VsprintfStrings, PrecisionBoundsTheRead)
{
    // Exactly two bytes, no NUL: the sanitizer catches a read past them.
    std::unique_ptr<char[]> two(new char[2]);
    two[0] = 'a';
    two[1] = 'b';
    EXPECT_FMT("ab", "%.2s", two.get());
    EXPECT_FMT("a", "%.1s", two.get());
    EXPECT_FMT("   ab", "%5.2s", two.get());
}

TEST(VsprintfFormat, InvalidConversionsPrintAsText)
{
    EXPECT_FMT("%y", "%y");
    EXPECT_FMT("%k", "%5k");
    EXPECT_FMT("%k|", "%-08.3lk|");
    EXPECT_FMT("abc%", "abc%");
    EXPECT_FMT("%", "%");
    EXPECT_FMT("%", "%5%");
    EXPECT_FMT("100%", "100%%");
    EXPECT_FMT("a%", "a%-");
    EXPECT_FMT("%f", "%f");
    // No argument is taken: the next conversion gets the first one.
    EXPECT_FMT("%y5", "%y%d", 5);
    EXPECT_FMT("%q-5 %w", "%q%d %w", -5);
}

TEST(VsprintfFormat, PercentNIsShownWarnedOnceAndItsPointerSkipped)
{
    // Only this test uses %n; a repeated run sees the warning already given.
    static bool first_run = true;
    host_printk_log().clear();

    int target = 1234;
    EXPECT_FMT("%n 5", "%n %d", &target, 5);
    EXPECT_EQ(target, 1234);
    // Modifiers and width are lost with the conversion, '*' still takes its int.
    EXPECT_FMT("%n|x", "%hhn|%s", &target, "x");
    EXPECT_FMT("%n7", "%*n%d", 3, &target, 7);
    EXPECT_FMT("a%nb-3", "a%nb%d", &target, -3);
    EXPECT_EQ(target, 1234);

    const std::string &log = host_printk_log();
    EXPECT_EQ(count_of(log, "Please remove ignored %n"), first_run ? 1u : 0u) << log;
    if (first_run) {
        EXPECT_EQ(log, "\0014Please remove ignored %n in 'n %d'\n");
    }
    first_run = false;
}

TEST(VsprintfPointer, PlainPointer)
{
    void *p = reinterpret_cast<void *>(0xc0001234u);
    EXPECT_FMT("c0001234", "%p", p);
    EXPECT_FMT("0xc0001234", "%#p", p);
    EXPECT_FMT("c0001234", "%4p", p);
    EXPECT_FMT("    c0001234", "%12p", p);
    EXPECT_FMT("c0001234    |", "%-12p|", p);
    EXPECT_FMT("  0xc0001234", "%#12p", p);
    EXPECT_FMT("00000010", "%p", reinterpret_cast<void *>(16));
    EXPECT_FMT("0x0000abcd", "%#p", reinterpret_cast<void *>(0xabcd));
    EXPECT_FMT("0000abcd", "%.6p", reinterpret_cast<void *>(0xabcd));
    EXPECT_FMT("    00abcd", "%10.6p", reinterpret_cast<void *>(0xabcd));
    EXPECT_FMT("c0001234:5", "%p:%d", p, 5);
}

TEST(VsprintfPointer, NullPointer)
{
    EXPECT_FMT("  (null)", "%p", nullptr);
    EXPECT_FMT("(null)  |", "%-p|", nullptr);
    EXPECT_FMT("    (null)", "%#p", nullptr);
    EXPECT_FMT("    (null)", "%10p", nullptr);
    EXPECT_FMT("(null)", "%3p", nullptr);
    EXPECT_FMT("  (null)", "%pS", nullptr);
    // K is the one extension that prints NULL as a number.
    EXPECT_FMT("00000000", "%pK", nullptr);
}

TEST(VsprintfPointer, ExtensionLettersAreSkipped)
{
    // The letters and digits after 'p' never print, whether a converter
    // used them (I4, M, S: the host has no symbol table, so a symbol is its
    // address) or knows nothing of them (xyz123).
    void *p = reinterpret_cast<void *>(0xc0001234u);
    const unsigned char ip[4] = {1, 2, 3, 4};
    const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_FMT("0xc0001234", "%pS", p);
    EXPECT_FMT("0xc0001234 bar", "%pSfoo bar", p);
    EXPECT_FMT("1.2.3.4.", "%pI4.", ip);
    EXPECT_FMT("1.2.3.4", "%pI4xyz", ip);
    EXPECT_FMT("c0001234!", "%pxyz123!", p);
    EXPECT_FMT("c0001234", "%pK", p);
    EXPECT_FMT("00:11:22:33:44:55-7", "%pM-%d", mac, 7);
    EXPECT_FMT("c0001234", "%lp", p);
}

// ------------------------------------------------------------ num_to_str

TEST(NumToStr, FitsOrWritesNothing)
{
    struct Case {
        unsigned long long num;
        int size;
        const char *expected; // nullptr: 0 and nothing written
    };
    const Case cases[] = {
        {0, 1, "0"},
        {0, 0, nullptr},
        {0, -1, nullptr},
        {7, 5, "7"},
        {100, 2, nullptr},
        {100, 3, "100"},
        {99999999, 8, "99999999"},
        {100000000, 8, nullptr},
        {100000000, 9, "100000000"},
        {18446744073709551615ULL, 20, "18446744073709551615"},
        {18446744073709551615ULL, 19, nullptr},
        {1000000000000ULL, 13, "1000000000000"},
        {10, 2, "10"},
    };
    for (const Case &c : cases) {
        char buf[24];
        std::fill(std::begin(buf), std::end(buf), kSentinel);
        int n = num_to_str(buf, c.size, c.num);
        std::string want = c.expected ? c.expected : "";
        EXPECT_EQ(n, static_cast<int>(want.size())) << c.num << " size " << c.size;
        EXPECT_EQ(std::string(buf, want.size()), want) << c.num;
        EXPECT_EQ(buf[want.size()], kSentinel) << "no NUL, nothing more: " << c.num;
    }
}

// Every decimal digit the engine writes comes from one converter; these
// sweeps hold it against the host over every value below 10^5, every
// group-0 remainder above 10^8 and a spread of 64-bit values.
TEST(NumToStr, AgreesWithTheHostOverEveryPath)
{
    std::vector<unsigned long long> values;
    for (unsigned long long v = 0; v < 100000; ++v)
        values.push_back(v);
    for (unsigned long long q = 0; q < 10000; ++q) {
        values.push_back(1000000000000ULL + q);
        values.push_back(18446744073709540000ULL + q % 1616);
    }
    unsigned long long p10 = 1;
    for (int k = 0; k < 20; ++k, p10 *= 10)
        for (long long d : {-2, -1, 0, 1, 2})
            values.push_back(p10 + static_cast<unsigned long long>(d));
    for (int k = 0; k < 64; ++k)
        for (long long d : {-1, 0, 1})
            values.push_back((1ULL << k) + static_cast<unsigned long long>(d));
    uint64_t x = 0x9e3779b97f4a7c15ULL; // xorshift: a fixed spread
    for (int i = 0; i < 200000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        values.push_back(x >> (i % 64));
    }

    int failures = 0;
    for (unsigned long long v : values) {
        char ours[24], host[24];
        int n = num_to_str(ours, sizeof(ours), v);
        int h = host_snprintf(host, sizeof(host), "%llu", v);
        if (n != h || std::string(ours, static_cast<size_t>(n)) != host) {
            ADD_FAILURE() << v << ": ours " << std::string(ours, static_cast<size_t>(n > 0 ? n : 0))
                          << " host " << host;
            if (++failures > 10)
                return;
        }
    }
}

// ------------------------------------------------------------ differential

// Where the engine must agree with C, it must agree byte for byte, also in
// what a short buffer receives.  Formats that C leaves undefined or where
// this engine deliberately differs are in the fixed tables above.
class Differential : public ::testing::Test {
protected:
    int failures = 0;
    long checked = 0;

    template <typename... A>
    void compare(const std::string &ours_fmt, const std::string &host_fmt, A... args)
    {
        ++checked;
        char kb[320], hb[320];
        std::fill(std::begin(kb), std::end(kb), kSentinel);
        std::fill(std::begin(hb), std::end(hb), kSentinel);
        int h = host_snprintf(hb, sizeof(hb), host_fmt.c_str(), args...);
        int k = kernel_snprintf(kb, sizeof(kb), ours_fmt.c_str(), args...);
        bool same = h == k && std::equal(std::begin(kb), std::end(kb), std::begin(hb));
        // And once cut short (half the text; 0 for the shortest).
        size_t cut = static_cast<size_t>(h > 0 ? h : 0) / 2;
        std::fill(std::begin(kb), std::end(kb), kSentinel);
        std::fill(std::begin(hb), std::end(hb), kSentinel);
        int hc = host_snprintf(hb, cut, host_fmt.c_str(), args...);
        int kc = kernel_snprintf(kb, cut, ours_fmt.c_str(), args...);
        same = same && hc == kc && std::equal(std::begin(kb), std::end(kb), std::begin(hb));
        if (!same && ++failures <= 20) {
            std::fill(std::begin(kb), std::end(kb), '\0');
            std::fill(std::begin(hb), std::end(hb), '\0');
            h = host_snprintf(hb, sizeof(hb) - 1, host_fmt.c_str(), args...);
            k = kernel_snprintf(kb, sizeof(kb) - 1, ours_fmt.c_str(), args...);
            ADD_FAILURE() << "\"" << ours_fmt << "\" (host \"" << host_fmt << "\"): ours [" << kb
                          << "] " << k << ", host [" << hb << "] " << h << "; cut to " << cut;
        }
    }

    struct Width {
        const char *text;
        bool star;
        int arg;
    };
    struct Precision {
        const char *text;
        bool star;
        int arg; // the precision, also when it is written out
    };

    static constexpr Width widths[] = {
        {"", false, 0}, {"1", false, 0}, {"6", false, 0}, {"17", false, 0},
        {"*", true, 9}, {"*", true, -11}, {"*", true, 0},
    };
    static constexpr Precision precisions[] = {
        {"", false, -1}, {".0", false, 0}, {".1", false, 1}, {".4", false, 4},
        {".13", false, 13}, {".*", true, 6}, {".*", true, 0},
    };

    template <typename V>
    void run(const std::string &ours_fmt, const std::string &host_fmt, const Width &w,
             const Precision &p, V value)
    {
        if (w.star && p.star)
            compare(ours_fmt, host_fmt, w.arg, p.arg, value);
        else if (w.star)
            compare(ours_fmt, host_fmt, w.arg, value);
        else if (p.star)
            compare(ours_fmt, host_fmt, p.arg, value);
        else
            compare(ours_fmt, host_fmt, value);
    }

    static std::string flag_text(unsigned mask)
    {
        static const char flags[] = {'-', '+', ' ', '#', '0'};
        std::string s;
        for (unsigned i = 0; i < 5; ++i)
            if (mask & (1u << i))
                s += flags[i];
        return s;
    }
};

TEST_F(Differential, Integers)
{
    const char convs[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    // Target length modifier, and what the host needs for the same width:
    // long, size_t and ptrdiff_t are 32 bits on the target.
    const struct {
        const char *ours;
        const char *host;
    } lengths[] = {{"", ""}, {"hh", "hh"}, {"h", "h"}, {"l", ""}, {"z", ""}, {"t", ""}, {"ll", "ll"}};
    const uint32_t v32[] = {0, 1, 7, 10, 255, 256, 4095, 32767, 32768, 65535, 65536,
                            99999999, 100000000, 0x7fffffff, 0x80000000, 0xdeadbeef, 0xffffffff,
                            0xffffffd6 /* -42 */};
    const uint64_t v64[] = {0, 1, 99999999, 100000000, 0xffffffffULL, 0x100000000ULL,
                            1000000000000ULL, 0xffffffffffffULL, 0x1000000000000ULL,
                            0x7fffffffffffffffULL, 0x8000000000000000ULL, 0xffffffffffffffffULL,
                            0x123456789abcdef0ULL, 10000000000000000000ULL,
                            0xffffff17ffffffffULL /* negative, upper half non-trivial */};

    for (char conv : convs) {
        const bool is_signed = conv == 'd' || conv == 'i';
        const bool prefixable = conv == 'x' || conv == 'X' || conv == 'o';
        for (const auto &len : lengths) {
            const bool is64 = std::string(len.ours) == "ll";
            for (unsigned mask = 0; mask < 32; ++mask) {
                const std::string flags = flag_text(mask);
                const bool alt = flags.find('#') != std::string::npos;
                const bool zero = flags.find('0') != std::string::npos;
                if (alt && !prefixable)
                    continue; // '#' has no meaning for decimal in C
                for (const Width &w : widths) {
                    for (const Precision &p : precisions) {
                        const bool has_precision = p.arg >= 0;
                        // Known differences (fixed tables above): zero padding with a
                        // precision, and the octal prefix with a precision.
                        if (has_precision && zero)
                            continue;
                        if (has_precision && alt && conv == 'o')
                            continue;
                        const std::string mid = "%" + flags + w.text + p.text;
                        const std::string ours = "<" + mid + len.ours + conv + ">";
                        const std::string host = "<" + mid + len.host + conv + ">";
                        const size_t count = is64 ? std::size(v64) : std::size(v32);
                        for (size_t i = 0; i < count; ++i) {
                            uint64_t raw = is64 ? v64[i] : v32[i];
                            uint64_t seen = raw; // the value the conversion sees
                            if (std::string(len.ours) == "hh")
                                seen = static_cast<uint8_t>(raw);
                            else if (std::string(len.ours) == "h")
                                seen = static_cast<uint16_t>(raw);
                            // Known differences (fixed tables above): a zero with precision 0
                            // still prints its digit; "%#x" of 0 is "0x0".
                            if (seen == 0 && (p.arg == 0 || (alt && conv != 'o')))
                                continue;
                            if (is64)
                                run(ours, host, w, p, static_cast<unsigned long long>(raw));
                            else if (is_signed)
                                run(ours, host, w, p, static_cast<int>(static_cast<uint32_t>(raw)));
                            else
                                run(ours, host, w, p, static_cast<unsigned int>(raw));
                            if (failures > 20)
                                return;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 100000);
}

TEST_F(Differential, CharsStringsAndPercent)
{
    // C leaves '0', '+', ' ' and '#' undefined for these and precision
    // undefined for %c: only '-', width and (for %s) precision are compared.
    const int chars[] = {'A', ' ', '~', 0x141, 255, 0};
    const char *strings[] = {"", "a", "hello", "a longer string of text", "tab\there"};
    for (const char *flags : {"", "-", "--"}) {
        for (const Width &w : widths) {
            const std::string mid = std::string("%") + flags + w.text;
            for (int c : chars)
                run("[" + mid + "c]", "[" + mid + "c]", w, precisions[0], c);
            for (const Precision &p : precisions)
                for (const char *s : strings)
                    run("[" + mid + p.text + "s]", "[" + mid + p.text + "s]", w, p, s);
        }
    }
    for (const char *fmt : {"%%", "a%%b", "%%%d%%", "%%%%", "no conversions at all"})
        compare(fmt, fmt, 42);
    // Mixed formats: each conversion takes its own arguments in turn.
    compare("%s=%5d (%-4x) %c%%", "%s=%5d (%-4x) %c%%", "key", -12, 255u, 'z');
    compare("%lld|%hhd|%s|%*d", "%lld|%hhd|%s|%*d", -1LL, 300, "x", 4, 9);
    EXPECT_EQ(failures, 0);
}

} // namespace
