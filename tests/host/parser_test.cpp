// Option token matching, the glob matcher and argument splitting.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/argv_split.h>
#include <tovix/errno.h>
#include <tovix/parser.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>

namespace {

std::string arg_text(const substring_t &a)
{
    return std::string(a.from, a.to);
}

enum { Opt_uid, Opt_mode, Opt_name, Opt_hex, Opt_pct, Opt_three, Opt_four, Opt_neg, Opt_other, Opt_none };

const match_table_t tokens = {
    {Opt_uid, "uid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_hex, "mask=%x"},
    {Opt_neg, "off=%d"},
    {Opt_name, "name=%2s"},
    {Opt_pct, "%%%d"},
    {Opt_three, "%u,%u,%u"},
    {Opt_four, "%u:%u:%u:%u"},
    {Opt_other, "%s"},
    {Opt_none, nullptr},
};

struct TokenCase {
    const char *text;
    int token;
    std::vector<std::string> args;
};

TEST(MatchToken, RowsInOrderWithCapturedArguments)
{
    const TokenCase cases[] = {
        {"uid=0", Opt_uid, {"0"}},
        {"uid=1000", Opt_uid, {"1000"}},
        {"uid=0x10", Opt_uid, {"0x10"}},
        {"mode=0755", Opt_mode, {"0755"}},
        {"mask=ff", Opt_hex, {"ff"}},
        {"off=-12", Opt_neg, {"-12"}},
        // No digit read: the row fails and "%s" takes the whole string.
        {"uid=", Opt_other, {"uid="}},
        {"uid=x", Opt_other, {"uid=x"}},
        {"off=-", Opt_other, {"off=-"}},
        {"mode=9", Opt_other, {"mode=9"}},
        // Digits must reach the end of the string.
        {"uid=12a", Opt_other, {"uid=12a"}},
        {"uid=-1", Opt_other, {"uid=-1"}},
        // %2s takes two characters; the leftover "cd" fails the row.
        {"name=ab", Opt_name, {"ab"}},
        {"name=a", Opt_name, {"a"}},
        {"name=abcd", Opt_other, {"name=abcd"}},
        {"%5", Opt_pct, {"5"}},
        {"5", Opt_other, {"5"}},
        {"1,2,3", Opt_three, {"1", "2", "3"}},
        // A fourth conversion never matches.
        {"1:2:3:4", Opt_other, {"1:2:3:4"}},
        // "%s" needs at least one character.
        {"", Opt_none, {}},
    };
    for (const auto &c : cases) {
        std::string buf = c.text;
        substring_t args[MAX_OPT_ARGS] = {};
        int token = match_token(buf.data(), tokens, args);
        EXPECT_EQ(token, c.token) << c.text;
        if (token != c.token)
            continue;
        for (size_t i = 0; i < c.args.size(); i++)
            EXPECT_EQ(arg_text(args[i]), c.args[i]) << c.text << " argument " << i;
    }
}

TEST(MatchToken, LiteralsAndNoMatch)
{
    const match_table_t flags = {
        {1, "ro"},
        {2, "rw"},
        {3, "size=%uk"},
        {-1, nullptr},
    };
    struct {
        const char *text;
        int token;
    } cases[] = {
        {"ro", 1}, {"rw", 2}, {"r", -1}, {"row", -1}, {"", -1},
        {"size=64k", 3}, {"size=64", -1}, {"size=64kk", -1}, {"size=k", -1},
    };
    for (const auto &c : cases) {
        std::string buf = c.text;
        substring_t args[MAX_OPT_ARGS];
        EXPECT_EQ(match_token(buf.data(), flags, args), c.token) << c.text;
    }
}

// Captures the single argument of pattern from text.
substring_t capture(std::string &text, const char *pattern)
{
    const match_table_t table = {{0, pattern}, {1, nullptr}};
    substring_t args[MAX_OPT_ARGS] = {};
    EXPECT_EQ(match_token(text.data(), table, args), 0) << text;
    return args[0];
}

struct NumberCase {
    const char *arg;
    int rv;
    int value;
};

void check_numbers(int (*fn)(substring_t *, int *), std::initializer_list<NumberCase> cases)
{
    for (const auto &c : cases) {
        std::string text = c.arg;
        substring_t s = {text.data(), text.data() + text.size()};
        int out = 0x5a5a;
        EXPECT_EQ(fn(&s, &out), c.rv) << c.arg;
        EXPECT_EQ(out, c.rv == 0 ? c.value : 0x5a5a) << c.arg;
    }
}

TEST(MatchNumbers, Int)
{
    check_numbers(match_int, {
        {"0", 0, 0},
        {"42", 0, 42},
        {"-42", 0, -42},
        {"0x1f", 0, 31},
        {"017", 0, 15},
        {"2147483647", 0, 2147483647},
        {"-2147483648", 0, -2147483647 - 1},
        // Values an int cannot hold are refused, not wrapped.
        {"2147483648", -ERANGE, 0},
        {"-2147483649", -ERANGE, 0},
        {"4294967296", -ERANGE, 0},
        {"18446744073709551616", -ERANGE, 0},
        {"", -EINVAL, 0},
        {"-", -EINVAL, 0},
        {"x", -EINVAL, 0},
        // Lenient, like simple_strtol: trailing text is ignored.
        {"12abc", 0, 12},
    });
}

TEST(MatchNumbers, OctalAndHex)
{
    check_numbers(match_octal, {
        {"0755", 0, 0755},
        {"755", 0, 0755},
        {"8", -EINVAL, 0},
        {"17777777777", 0, 0x7fffffff},
        {"20000000000", -ERANGE, 0},
    });
    check_numbers(match_hex, {
        {"ff", 0, 255},
        {"0xFF", 0, 255},
        {"7fffffff", 0, 0x7fffffff},
        {"ffffffff", -ERANGE, 0},
        {"100000000", -ERANGE, 0},
        {"g", -EINVAL, 0},
    });
}

// The argument is bounded by the substring, not by the string's NUL.
TEST(MatchNumbers, ArgumentEndsAtItsSubstring)
{
    std::string text = "uid=4294967296";
    substring_t s = capture(text, "uid=%u");
    int v = 7;
    EXPECT_EQ(match_int(&s, &v), -ERANGE);
    EXPECT_EQ(v, 7);

    std::string two = "1,22";
    const match_table_t table = {{0, "%u,%u"}, {1, nullptr}};
    substring_t args[MAX_OPT_ARGS];
    ASSERT_EQ(match_token(two.data(), table, args), 0);
    EXPECT_EQ(match_int(&args[0], &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(match_int(&args[1], &v), 0);
    EXPECT_EQ(v, 22);
}

// Ids are read in the given namespace: a number it maps gives the id it
// maps to; an unmapped number or no number leaves the result alone.
TEST(MatchIds, MappedThroughTheNamespace)
{
    struct user_namespace ns;
    memset(&ns, 0, sizeof(ns));
    ns.uid_map.nr_extents = 1;
    ns.uid_map.extent[0] = {0, 1000, 10};
    ns.gid_map.nr_extents = 1;
    ns.gid_map.extent[0] = {0, 2000, 10};

    struct IdCase {
        const char *arg;
        int rv;
        unsigned int uid, gid;
    };
    for (const IdCase &c : {IdCase{"0", 0, 1000, 2000}, IdCase{"9", 0, 1009, 2009}, IdCase{"10", -EINVAL, 0, 0},
                            IdCase{"-1", -EINVAL, 0, 0}, IdCase{"x", -EINVAL, 0, 0},
                            IdCase{"4294967296", -EINVAL, 0, 0}}) {
        std::string text = c.arg;
        substring_t s = {text.data(), text.data() + text.size()};
        kuid_t uid = KUIDT_INIT(77);
        kgid_t gid = KGIDT_INIT(77);
        EXPECT_EQ(match_uid(&s, &ns, &uid), c.rv) << c.arg;
        EXPECT_EQ(match_gid(&s, &ns, &gid), c.rv) << c.arg;
        EXPECT_EQ(__kuid_val(uid), c.rv == 0 ? c.uid : 77u) << c.arg;
        EXPECT_EQ(__kgid_val(gid), c.rv == 0 ? c.gid : 77u) << c.arg;
    }
}

TEST(MatchNumbers, NoMemory)
{
    std::string text = "42";
    substring_t s = {text.data(), text.data() + 2};
    int v = 7;
    host_fail_allocs_after(0);
    EXPECT_EQ(match_int(&s, &v), -ENOMEM);
    EXPECT_EQ(match_strdup(&s), nullptr);
    host_fail_allocs_after(-1);
    EXPECT_EQ(v, 7);
}

TEST(MatchStrings, StrlcpyAndStrdup)
{
    std::string text = "name=hello,rest";
    substring_t s = {text.data() + 5, text.data() + 10};

    char buf[16];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(match_strlcpy(buf, &s, sizeof(buf)), 5u);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(match_strlcpy(buf, &s, 3), 5u);
    EXPECT_STREQ(buf, "he");
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(match_strlcpy(buf, &s, 0), 5u);
    EXPECT_EQ(buf[0], 'x');

    char *dup = match_strdup(&s);
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "hello");
    kfree(dup);

    substring_t empty = {text.data(), text.data()};
    dup = match_strdup(&empty);
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "");
    kfree(dup);
}

TEST(MatchWildcard, Table)
{
    struct {
        const char *pattern;
        const char *str;
        bool match;
    } cases[] = {
        {"a*c?", "abcd", true},
        {"a*c", "abcd", false},
        {"*", "anything", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"?", "", false},
        {"?", "a", true},
        {"??", "a", false},
        {"abc", "abc", true},
        {"abc", "abcd", false},
        // Trailing '*'s match nothing at all, however many there are.
        {"a*", "a", true},
        {"a**", "a", true},
        {"a***", "a", true},
        {"**", "", true},
        {"a**b", "ab", true},
        {"a*?", "a", false},
        // Backtracking past a partial match.
        {"*ab", "aab", true},
        {"*aab", "aaab", true},
        {"a*b*c", "axbxxbyc", true},
        {"a*b*c", "axbxxbyd", false},
        {"*.ko", "ext4.ko", true},
        {"*.ko", "ext4.k", false},
        {"drivers/*/foo?.c", "drivers/net/foo1.c", true},
        {"x*", "yx", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(match_wildcard(c.pattern, c.str), c.match) << c.pattern << " vs \"" << c.str << "\"";
}

std::vector<std::string> words(char **argv)
{
    std::vector<std::string> out;
    for (; *argv; argv++)
        out.push_back(*argv);
    return out;
}

TEST(ArgvSplit, WordsAndCounts)
{
    struct {
        const char *text;
        std::vector<std::string> words;
    } cases[] = {
        {"  ls\t-l\n", {"ls", "-l"}},
        {"/sbin/helper %p %s", {"/sbin/helper", "%p", "%s"}},
        {"one", {"one"}},
        {"", {}},
        {" \t\n\v\f\r ", {}},
        // No quoting: quotes and backslashes are ordinary characters.
        {"sh -c \"echo hi\"", {"sh", "-c", "\"echo", "hi\""}},
        {"a\\ b", {"a\\", "b"}},
        {"a  b   c", {"a", "b", "c"}},
    };
    for (const auto &c : cases) {
        int argc = -1;
        char **argv = argv_split(GFP_KERNEL_CTX, c.text, &argc);
        ASSERT_NE(argv, nullptr) << c.text;
        EXPECT_EQ(argc, (int)c.words.size()) << c.text;
        EXPECT_EQ(words(argv), c.words) << c.text;
        argv_free(argv);
    }
}

TEST(ArgvSplit, CountIsOptionalAndSourceUntouched)
{
    const char text[] = "a b";
    char **argv = argv_split(GFP_KERNEL_CTX, text, nullptr);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(words(argv), (std::vector<std::string>{"a", "b"}));
    EXPECT_STREQ(text, "a b");
    argv_free(argv);
    argv_free(nullptr);
}

// Either allocation failing gives NULL and leaks nothing (AddressSanitizer
// reports a leak at exit otherwise).
TEST(ArgvSplit, NoMemory)
{
    for (int ok = 0; ok < 2; ok++) {
        host_fail_allocs_after(ok);
        int argc = -1;
        EXPECT_EQ(argv_split(GFP_KERNEL_CTX, "a b c", &argc), nullptr) << ok;
        EXPECT_EQ(argc, -1);
    }
    host_fail_allocs_after(-1);
}

} // namespace
