// String and memory primitives and the Latin-1 character classes.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The host C library's own routines, as references; after the kernel
// headers below these names mean the kernel's.
static void *libc_memmove(void *d, const void *s, size_t n) { return std::memmove(d, s, n); }

#include "host_support.h"

#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// ------------------------------------------------------------------ compare

TEST(StringCompare, SignsAndDifferences)
{
    // strcmp and strncmp give exactly -1/0/1; memcmp and the case-folding
    // comparisons give the difference of the deciding bytes.
    EXPECT_EQ(strcmp("abc", "abd"), -1);
    EXPECT_EQ(strcmp("abd", "abc"), 1);
    EXPECT_EQ(strcmp("abc", "abc"), 0);
    EXPECT_EQ(strcmp("ab", "abc"), -1);
    EXPECT_EQ(strcmp("", ""), 0);
    EXPECT_EQ(strcmp("\x80", "a"), 1) << "bytes compare unsigned";

    EXPECT_EQ(strncmp("abc", "abd", 2), 0);
    EXPECT_EQ(strncmp("abc", "abd", 3), -1);
    EXPECT_EQ(strncmp("abz", "abc", 10), 1);
    EXPECT_EQ(strncmp("ab\0x", "ab\0y", 4), 0) << "stops at the terminator";
    EXPECT_EQ(strncmp("\xff", "\x01", 1), 1);

    EXPECT_EQ(memcmp("abc", "abd", 3), -1);
    EXPECT_EQ(memcmp("abz", "aba", 3), 25);
    EXPECT_EQ(memcmp("\x80", "a", 1), 0x80 - 'a');
    EXPECT_EQ(memcmp("a\0b", "a\0c", 3), 'b' - 'c') << "not stopped by a NUL";
    EXPECT_EQ(memcmp("x", "y", 0), 0);

    EXPECT_EQ(strcasecmp("ABC", "abc"), 0);
    EXPECT_EQ(strcasecmp("\xc0", "\xe0"), 0) << "Latin-1 capitals fold";
    EXPECT_EQ(strcasecmp("\xd7", "\xf7"), 0xd7 - 0xf7) << "multiplication and division signs do not";
    EXPECT_EQ(strcasecmp("a", "B"), 'a' - 'b');
    EXPECT_EQ(strcasecmp("abc", "ab"), 'c');

    EXPECT_EQ(strncasecmp("Ab", "aC", 1), 0);
    EXPECT_EQ(strncasecmp("Ab", "aC", 2), 'b' - 'c');
    EXPECT_EQ(strncasecmp("ABC", "abc", 100), 0);
}

TEST(StringCompare, ZeroCountsReadNothing)
{
    EXPECT_EQ(strncmp(nullptr, nullptr, 0), 0);
    EXPECT_EQ(strncasecmp(nullptr, nullptr, 0), 0);
    EXPECT_EQ(strnicmp(nullptr, nullptr, 0), 0);
    EXPECT_EQ(memcmp(nullptr, nullptr, 0), 0);
}

TEST(StringCompare, StrnicmpFoldsOnlyOnDifference)
{
    EXPECT_EQ(strnicmp("HELLO", "help", 3), 0);
    EXPECT_EQ(strnicmp("HELLO", "help", 4), 'l' - 'p');
    EXPECT_EQ(strnicmp("abc", "ABC", 10), 0);
    EXPECT_EQ(strnicmp("\xc9t\xc9", "\xe9t\xe9", 3), 0);
    // A terminator ends the comparison with the raw, unfolded bytes.
    EXPECT_EQ(strnicmp("", "A", 5), -'A');
    EXPECT_EQ(strnicmp("aB", "a", 5), 'B');
}

// Counts are unsigned: 2^31 and above are large counts, not zero ones.
TEST(StringCounts, LargeCountsAreNotZero)
{
    for (size_t count : {size_t(0x80000000u), size_t(0x80000001u), size_t(0xffffffffu), SIZE_MAX}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(strncmp("abc", "abd", count), -1);
        EXPECT_EQ(strncmp("abd", "abc", count), 1);
        EXPECT_EQ(strncmp("abc", "abc", count), 0);

        char buf[16] = "ab";
        memset(buf + 3, 'X', sizeof(buf) - 3);
        EXPECT_EQ(strncat(buf, "cd", count), buf);
        EXPECT_STREQ(buf, "abcd");
        EXPECT_EQ(buf[5], 'X') << "one terminator only";
    }
}

TEST(StringCounts, StrncpyWithCountOf2To31FillsItAll)
{
    // The whole count is filled, so this needs 2 GiB of address space; the
    // page after the count is inaccessible to catch any overrun.
    const size_t count = size_t(1) << 31, page = 4096;
    void *map = mmap(nullptr, count + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        GTEST_SKIP() << "no 2 GiB mapping on this machine";
    madvise(map, count, MADV_HUGEPAGE); // fewer page faults, where offered
    char *buf = static_cast<char *>(map);
    ASSERT_EQ(mprotect(buf + count, page, PROT_NONE), 0);
    buf[5] = 'X';
    buf[count - 1] = 'X';

    EXPECT_EQ(strncpy(buf, "abc", count), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[5], 0);
    EXPECT_EQ(buf[count - 1], 0);
    munmap(map, count + page);
}

// ------------------------------------------------------------------- copying

TEST(StringCopy, StrncpyPadsButDoesNotTerminate)
{
    char buf[8];
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(strncpy(buf, "ab", 5), buf);
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0X", 6));

    memset(buf, 'X', sizeof(buf));
    strncpy(buf, "ab", 2);
    EXPECT_EQ(std::string(buf, 3), "abX");

    memset(buf, 'X', sizeof(buf));
    strncpy(buf, "abc", 0);
    EXPECT_EQ(buf[0], 'X');
}

TEST(StringCopy, StrcpyStrcatStrncat)
{
    char buf[16];
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(strcpy(buf, "ab"), buf);
    EXPECT_EQ(std::string(buf, 4), std::string("ab\0X", 4));
    EXPECT_EQ(strcat(buf, "cde"), buf);
    EXPECT_EQ(std::string(buf, 7), std::string("abcde\0X", 7));
    EXPECT_EQ(strncat(buf, "fgh", 2), buf);
    EXPECT_EQ(std::string(buf, 9), std::string("abcdefg\0X", 9));
    EXPECT_EQ(strncat(buf, "xyz", 0), buf);
    EXPECT_STREQ(buf, "abcdefg");
    strncat(buf, "", 5);
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(StringCopy, Strlcpy)
{
    char buf[8];
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(strlcpy(buf, "0123456789", 4), 10u);
    EXPECT_EQ(std::string(buf, 5), std::string("012\0X", 5));

    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(strlcpy(buf, "0123456789", 0), 10u);
    EXPECT_EQ(buf[0], 'X');

    EXPECT_EQ(strlcpy(buf, "abc", sizeof(buf)), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strlcpy(buf, "abcd", 5), 4u) << "exact fit";
    EXPECT_STREQ(buf, "abcd");
}

TEST(StringCopy, Strlcat)
{
    char buf[8] = "ab";
    memset(buf + 3, 'X', sizeof(buf) - 3);
    EXPECT_EQ(strlcat(buf, "xyz", 4), 5u);
    EXPECT_EQ(std::string(buf, 5), std::string("abx\0X", 5));

    strcpy(buf, "ab");
    EXPECT_EQ(strlcat(buf, "xyz", 6), 5u) << "exact fit";
    EXPECT_STREQ(buf, "abxyz");

    strcpy(buf, "ab");
    EXPECT_EQ(strlcat(buf, "", 3), 2u);
    EXPECT_STREQ(buf, "ab");
}

TEST(StringCopyDeathTest, StrlcatStopsOnADestinationThatDoesNotFit)
{
    // No terminator within count: continuing would write out of bounds.
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_DEATH(strlcat(full, "x", sizeof(full)), "");
    char buf[8] = "abc";
    EXPECT_DEATH(strlcat(buf, "x", 3), "");
    EXPECT_DEATH(strlcat(buf, "x", 0), "");
}

// memcpy/memset: every small size at every alignment, with the bytes around
// the area checked untouched.
TEST(StringMemory, MemcpyAndMemsetStayInTheirArea)
{
    std::vector<unsigned char> src(96), dst(96), want(96);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<unsigned char>(i * 7 + 1);
    // Up to 67: every fill below, at and past the switch to word stores,
    // with each head (0-3 bytes) and tail (0-3 bytes) combination.
    for (size_t n = 0; n <= 67; ++n) {
        for (size_t da = 0; da < 4; ++da) {
            for (size_t sa = 0; sa < 4; ++sa) {
                std::fill(dst.begin(), dst.end(), 0xee);
                want = dst;
                for (size_t i = 0; i < n; ++i)
                    want[8 + da + i] = src[8 + sa + i];
                ASSERT_EQ(memcpy(&dst[8 + da], &src[8 + sa], n), &dst[8 + da]);
                ASSERT_EQ(dst, want) << "memcpy n=" << n << " da=" << da << " sa=" << sa;
            }
            std::fill(dst.begin(), dst.end(), 0xee);
            want = dst;
            for (size_t i = 0; i < n; ++i)
                want[8 + da + i] = 0x5a;
            ASSERT_EQ(memset(&dst[8 + da], 0x35a, n), &dst[8 + da]) << "only the low byte of c";
            ASSERT_EQ(dst, want) << "memset n=" << n << " da=" << da;
        }
    }
}

// memmove against the C library over sizes on both sides of every path
// switch (16-byte blocks, the 680-byte word move) and distances that make
// the low address bits agree or not, in both directions.
TEST(StringMemory, MemmoveMatchesTheCLibraryInEveryPath)
{
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 64, 100, 255, 256,
                            679, 680, 681, 682, 683, 700, 1023, 1024, 1027};
    const long deltas[] = {-513, -512, -257, -256, -255, -17, -16, -15, -8, -4, -3, -2, -1, 0,
                           1, 2, 3, 4, 8, 15, 16, 17, 255, 256, 257, 512, 513};
    std::vector<unsigned char> buf(4096), want(4096);
    std::mt19937 rng(101);
    for (size_t n : sizes) {
        for (long delta : deltas) {
            for (size_t align = 0; align < 4; ++align) {
                for (auto &b : buf)
                    b = static_cast<unsigned char>(rng());
                want = buf;
                unsigned char *src = &buf[1024 + align];
                unsigned char *dst = src + delta;
                libc_memmove(&want[1024 + align + delta], &want[1024 + align], n);
                ASSERT_EQ(memmove(dst, src, n), dst);
                ASSERT_EQ(buf, want) << "n=" << n << " delta=" << delta << " align=" << align;
            }
        }
    }
}

TEST(StringMemory, MemmoveOf700BytesUpAndDown)
{
    // 256 apart: the word move; 1 apart: the 16-byte blocks.
    for (long delta : {256L, 1L, -256L, -1L}) {
        std::vector<unsigned char> buf(2048);
        for (size_t i = 0; i < buf.size(); ++i)
            buf[i] = static_cast<unsigned char>(i % 251);
        std::vector<unsigned char> orig(buf.begin() + 512, buf.begin() + 512 + 700);
        memmove(&buf[512 + delta], &buf[512], 700);
        EXPECT_TRUE(std::equal(orig.begin(), orig.end(), buf.begin() + 512 + delta)) << delta;
    }
}

// --------------------------------------------------------------------- search

TEST(StringSearch, Characters)
{
    const char *s = "hello";
    EXPECT_EQ(strchr(s, 'l'), s + 2);
    EXPECT_EQ(strchr(s, 'z'), nullptr);
    EXPECT_EQ(strchr(s, 0), s + 5);
    EXPECT_EQ(strchr(s, 0x100 + 'e'), s + 1) << "low byte of c";
    EXPECT_EQ(strrchr(s, 'l'), s + 3);
    EXPECT_EQ(strrchr(s, 'z'), nullptr);
    EXPECT_EQ(strrchr(s, 0), s + 5);
    EXPECT_EQ(strchrnul(s, 'l'), s + 2);
    EXPECT_EQ(strchrnul(s, 'z'), s + 5);
    EXPECT_EQ(strnchr(s, 2, 'l'), nullptr);
    EXPECT_EQ(strnchr(s, 3, 'l'), s + 2);
    EXPECT_EQ(strnchr(s, 100, 'z'), nullptr);
    EXPECT_EQ(strnchr(s, 100, 0), nullptr);

    const char *latin = "a\xe9";
    EXPECT_EQ(strchr(latin, 0xe9), latin + 1);
    EXPECT_EQ(strrchr(latin, 0xe9), latin + 1);
}

TEST(StringSearch, Substrings)
{
    const char *s = "hello";
    EXPECT_EQ(strstr(s, "ll"), s + 2);
    EXPECT_EQ(strstr(s, ""), s);
    EXPECT_EQ(strstr(s, "lo!"), nullptr);
    const char *aaab = "aaab";
    EXPECT_EQ(strstr(aaab, "ab"), aaab + 2);
    EXPECT_EQ(strstr("", "a"), nullptr);

    EXPECT_EQ(strnstr(s, "ll", 3), nullptr) << "must lie wholly within len";
    EXPECT_EQ(strnstr(s, "ll", 4), s + 2);
    EXPECT_EQ(strnstr(s, "", 0), s);
    EXPECT_EQ(strnstr(s, "lo", 100), s + 3);

    EXPECT_EQ(strpbrk(s, "xl"), s + 2);
    EXPECT_EQ(strpbrk(s, "xyz"), nullptr);
    EXPECT_EQ(strspn("aabbc", "ab"), 4u);
    EXPECT_EQ(strspn("", "a"), 0u);
    EXPECT_EQ(strcspn("hello", "ol"), 2u);
    EXPECT_EQ(strcspn("abc", ""), 3u);
}

TEST(StringSearch, BoundedScansStayWithinTheirCount)
{
    // Unterminated heap areas of exactly the count: AddressSanitizer
    // reports any read past them.
    std::vector<char> area(6, 'a');
    EXPECT_EQ(strnlen(area.data(), area.size()), 6u);
    EXPECT_EQ(memchr(area.data(), 'b', area.size()), nullptr);
    EXPECT_EQ(memscan(area.data(), 'b', area.size()), area.data() + 6) << "end of the area";
    EXPECT_EQ(strnchr(area.data(), area.size(), 'b'), nullptr);
    EXPECT_EQ(strnstr(area.data(), "ab", area.size()), nullptr);
    EXPECT_EQ(strncmp(area.data(), area.data(), area.size()), 0);
    area[5] = 'b';
    EXPECT_EQ(strnstr(area.data(), "ab", area.size()), area.data() + 4);

    EXPECT_EQ(strlen("abc"), 3u);
    EXPECT_EQ(strnlen("abc", 2), 2u);
    EXPECT_EQ(strnlen("abc", 10), 3u);
    EXPECT_EQ(strnlen("abc", 0), 0u);

    const unsigned char bytes[] = {1, 2, 3, 2};
    EXPECT_EQ(memchr(bytes, 2, 4), bytes + 1);
    EXPECT_EQ(memchr(bytes, 0x102, 4), bytes + 1);
    EXPECT_EQ(memchr(bytes, 2, 0), nullptr);
    EXPECT_EQ(memscan(const_cast<unsigned char *>(bytes), 3, 4), bytes + 2);
    EXPECT_EQ(memscan(const_cast<unsigned char *>(bytes), 3, 0), bytes);
}

TEST(StringSearch, MemchrInvAtEveryAlignmentAndPosition)
{
    alignas(8) unsigned char buf[80];
    for (size_t align = 0; align < 8; ++align) {
        for (size_t n = 0; n <= 64; ++n) {
            for (size_t pos = 0; pos <= n; ++pos) { // pos == n: no odd byte
                memset(buf, 0xa5, sizeof(buf));
                if (pos < n)
                    buf[align + pos] = 0xa4;
                void *want = pos < n ? buf + align + pos : nullptr;
                ASSERT_EQ(memchr_inv(buf + align, 0xa5, n), want)
                    << "align=" << align << " n=" << n << " pos=" << pos;
            }
        }
    }
    unsigned char zeros[17] = {};
    EXPECT_EQ(memchr_inv(zeros, 0, 17), nullptr);
    EXPECT_EQ(memchr_inv(zeros, 0x100, 17), nullptr) << "low byte of c";
    zeros[16] = 1;
    EXPECT_EQ(memchr_inv(zeros, 0, 17), zeros + 16);
}

// ------------------------------------------------------------------- parsing

TEST(StringParse, Strsep)
{
    char text[] = "a,,b";
    char *s = text;
    EXPECT_STREQ(strsep(&s, ","), "a");
    EXPECT_STREQ(strsep(&s, ","), "");
    EXPECT_STREQ(strsep(&s, ","), "b");
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(strsep(&s, ","), nullptr);

    char more[] = "k=v;w";
    s = more;
    EXPECT_STREQ(strsep(&s, "=;"), "k");
    EXPECT_STREQ(strsep(&s, "=;"), "v");
    EXPECT_STREQ(strsep(&s, "=;"), "w");
    EXPECT_EQ(s, nullptr);
}

TEST(StringParse, SysfsStreq)
{
    struct {
        const char *a, *b;
        bool eq;
    } cases[] = {
        {"on", "on", true},   {"on", "on\n", true}, {"on\n", "on", true},  {"on", "on\n\n", false},
        {"on", "o", false},   {"o", "on", false},   {"", "\n", true},      {"on\n", "on\n", true},
        {"on\nx", "on", false}, {"", "", true},
    };
    for (auto &c : cases)
        EXPECT_EQ(sysfs_streq(c.a, c.b), c.eq) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST(StringParse, StrimAndSkipSpaces)
{
    char text[] = "  ab\t";
    char *r = strim(text);
    EXPECT_STREQ(r, "ab");
    EXPECT_EQ(r, text + 2);
    EXPECT_EQ(text[4], '\0');

    char inner[] = "a b \n";
    EXPECT_STREQ(strim(inner), "a b");

    char blank[] = " \t\n";
    EXPECT_STREQ(strim(blank), "");

    char empty[] = "";
    EXPECT_EQ(strim(empty), empty);

    const char *nbsp = "\xa0 \x0bx ";
    EXPECT_EQ(skip_spaces(nbsp), nbsp + 3) << "0xa0 is white space";
    const char *word = "x ";
    EXPECT_EQ(skip_spaces(word), word);
}

TEST(StringParse, Strtobool)
{
    struct {
        const char *s;
        int ret;
        bool value;
    } cases[] = {
        {"1", 0, true},  {"y", 0, true},   {"Y", 0, true},  {"yes", 0, true},   {"0", 0, false},
        {"n", 0, false}, {"N", 0, false},  {"no", 0, false}, {"true", -EINVAL, false},
        {"", -EINVAL, false}, {"on", -EINVAL, false}, {" 1", -EINVAL, false},
    };
    for (auto &c : cases) {
        for (bool before : {false, true}) {
            bool v = before;
            EXPECT_EQ(strtobool(c.s, &v), c.ret) << c.s;
            EXPECT_EQ(v, c.ret ? before : c.value) << c.s << " (unchanged on error)";
        }
    }
}

TEST(StringMisc, NumDigits)
{
    struct {
        int v, digits;
    } cases[] = {{0, 1},          {9, 1},         {10, 2},          {-5, 2},          {100, 3},
                 {-100, 4},       {999999999, 9}, {-999999999, 10}, {INT_MAX, 10},    {INT_MIN, 11}};
    for (auto &c : cases)
        EXPECT_EQ(num_digits(c.v), c.digits) << c.v;
}

TEST(StringMisc, Ucs2)
{
    const ucs2_char_t abc[] = {'a', 'b', 'c', 0};
    EXPECT_EQ(ucs2_strlen(abc), 3u);
    EXPECT_EQ(ucs2_strnlen(abc, 2), 2u);
    EXPECT_EQ(ucs2_strnlen(abc, 10), 3u);
    EXPECT_EQ(ucs2_strsize(abc, 4), 4u);
    EXPECT_EQ(ucs2_strsize(abc, 5), 4u) << "whole characters only";
    EXPECT_EQ(ucs2_strsize(abc, 100), 6u);

    const ucs2_char_t hi[] = {1, 0x8000, 0}, lo[] = {1, 0x7fff, 0};
    EXPECT_EQ(ucs2_strncmp(hi, lo, 2), 1) << "16-bit characters compare unsigned";
    EXPECT_EQ(ucs2_strncmp(lo, hi, 2), -1);
    EXPECT_EQ(ucs2_strncmp(hi, lo, 1), 0);
    EXPECT_EQ(ucs2_strncmp(hi, lo, 0), 0);
    const ucs2_char_t x[] = {'a', 0, 'x'}, y[] = {'a', 0, 'y'};
    EXPECT_EQ(ucs2_strncmp(x, y, 3), 0) << "stops after the terminator";
}

// -------------------------------------------------------------- allocations

TEST(StringAlloc, Duplicates)
{
    const char *s = "hello";
    char *d = kstrdup(s, GFP_KERNEL_CTX);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, s);
    EXPECT_STREQ(d, s);
    kfree(d);

    d = kstrndup(s, 3, GFP_KERNEL_CTX);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "hel");
    kfree(d);
    d = kstrndup(s, 100, GFP_KERNEL_CTX);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "hello");
    kfree(d);

    const char bytes[] = {'a', 0, 'b'};
    void *m = kmemdup(bytes, sizeof(bytes), GFP_KERNEL_CTX);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(memcmp(m, bytes, sizeof(bytes)), 0);
    kfree(m);

    EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL_CTX), nullptr);
    EXPECT_EQ(kstrndup(nullptr, 4, GFP_KERNEL_CTX), nullptr);
}

TEST(StringAlloc, OutOfMemoryGivesNull)
{
    host_fail_allocs_after(0);
    EXPECT_EQ(kstrdup("x", GFP_KERNEL_CTX), nullptr);
    EXPECT_EQ(kstrndup("x", 1, GFP_KERNEL_CTX), nullptr);
    EXPECT_EQ(kmemdup("x", 1, GFP_KERNEL_CTX), nullptr);
    host_fail_allocs_after(-1);
}

// ---------------------------------------------------------------- ctype

TEST(Ctype, Latin1Classes)
{
    // Letters: u upper, l lower, d digit, x hex digit, s space, p punct,
    // c control, P printable.
    struct {
        int c;
        const char *classes;
    } cases[] = {
        {0x00, "c"},   {0x09, "cs"},  {0x0d, "cs"},   {0x1f, "c"},   {0x20, "sP"},  {0x21, "pP"},
        {0x2f, "pP"},  {'0', "dxP"},  {'9', "dxP"},   {0x3a, "pP"},  {0x40, "pP"},  {'A', "uxP"},
        {'F', "uxP"},  {'G', "uP"},   {'Z', "uP"},    {0x5b, "pP"},  {0x60, "pP"},  {'a', "lxP"},
        {'f', "lxP"},  {'g', "lP"},   {'z', "lP"},    {0x7e, "pP"},  {0x7f, "c"},   {0x80, ""},
        {0x9f, ""},    {0xa0, "sP"},  {0xa1, "pP"},   {0xbf, "pP"},  {0xc0, "uP"},  {0xd6, "uP"},
        {0xd7, "pP"},  {0xd8, "uP"},  {0xde, "uP"},   {0xdf, "lP"},  {0xf6, "lP"},  {0xf7, "pP"},
        {0xf8, "lP"},  {0xff, "lP"},
    };
    for (auto &k : cases) {
        std::string cl = k.classes;
        auto has = [&](char f) { return cl.find(f) != std::string::npos; };
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << k.c);
        // Signed chars with the top bit set must find the same class.
        for (int c : {k.c, int(static_cast<signed char>(k.c))}) {
            EXPECT_EQ(!!isupper(c), has('u'));
            EXPECT_EQ(!!islower(c), has('l'));
            EXPECT_EQ(!!isalpha(c), has('u') || has('l'));
            EXPECT_EQ(!!isdigit(c), has('d'));
            EXPECT_EQ(!!isalnum(c), has('u') || has('l') || has('d'));
            EXPECT_EQ(!!isxdigit(c), has('x'));
            EXPECT_EQ(!!isspace(c), has('s'));
            EXPECT_EQ(!!ispunct(c), has('p'));
            EXPECT_EQ(!!iscntrl(c), has('c'));
            EXPECT_EQ(!!isprint(c), has('P'));
        }
    }
}

TEST(Ctype, CaseFolding)
{
    EXPECT_EQ(tolower('A'), 'a');
    EXPECT_EQ(tolower('a'), 'a');
    EXPECT_EQ(tolower('@'), '@');
    EXPECT_EQ(toupper('z'), 'Z');
    EXPECT_EQ(toupper('{'), '{');
    EXPECT_EQ(tolower(0xc0), 0xe0);
    EXPECT_EQ(tolower(static_cast<char>(0xc9)), 0xe9) << "signed char input";
    EXPECT_EQ(tolower(0xd7), 0xd7);
    EXPECT_EQ(toupper(0xe9), 0xc9);
    EXPECT_EQ(toupper(0xf7), 0xf7);
    // Every capital folds to a small letter that folds back.
    for (int c = 0; c < 256; ++c) {
        if (isupper(c)) {
            EXPECT_TRUE(islower(tolower(c))) << c;
            EXPECT_EQ(toupper(tolower(c)), c) << c;
        }
    }
    EXPECT_EQ(_tolower('X'), 'x');
    EXPECT_EQ(_tolower('x'), 'x');
    EXPECT_EQ(_tolower('7'), '7');
}

} // namespace
