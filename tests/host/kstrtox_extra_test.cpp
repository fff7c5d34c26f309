// Number parsing beyond the strict family: the user-memory forms' length
// check and their copies, the bounded digit reader, and the early
// command-line word test.
#include <gtest/gtest.h>

#include <string>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/kstrtox.h>
#include <tovix/x86/cmdline.h>

namespace {

// Text longer than the widest number of the type is refused before any
// user memory is read, rather than converted as its prefix.
TEST(KstrtoxFromUser, OverlongTextIsInvalid)
{
    struct Width {
        const char *name;
        size_t limit; // longest accepted count
        int (*call)(const char *, size_t);
    };
    static unsigned long long ull;
    static long long ll;
    static unsigned long ul;
    static long l;
    static unsigned int ui;
    static int i;
    static u16 us;
    static s16 ss;
    static u8 uc;
    static s8 sc;
    const Width widths[] = {
        {"ull", 66, [](const char *s, size_t n) { return kstrtoull_from_user(s, n, 10, &ull); }},
        {"ll", 66, [](const char *s, size_t n) { return kstrtoll_from_user(s, n, 10, &ll); }},
        {"ul", 34, [](const char *s, size_t n) { return kstrtoul_from_user(s, n, 10, &ul); }},
        {"l", 34, [](const char *s, size_t n) { return kstrtol_from_user(s, n, 10, &l); }},
        {"uint", 34, [](const char *s, size_t n) { return kstrtouint_from_user(s, n, 10, &ui); }},
        {"int", 34, [](const char *s, size_t n) { return kstrtoint_from_user(s, n, 10, &i); }},
        {"u16", 18, [](const char *s, size_t n) { return kstrtou16_from_user(s, n, 10, &us); }},
        {"s16", 18, [](const char *s, size_t n) { return kstrtos16_from_user(s, n, 10, &ss); }},
        {"u8", 10, [](const char *s, size_t n) { return kstrtou8_from_user(s, n, 10, &uc); }},
        {"s8", 10, [](const char *s, size_t n) { return kstrtos8_from_user(s, n, 10, &sc); }},
    };
    // Leading zeros: every accepted length reads 42.
    const std::string text = std::string(100, '0') + "42";
    for (const auto &w : widths) {
        for (size_t count : {w.limit + 1, w.limit + 2, (size_t)40, (size_t)100, (size_t)-1}) {
            if (count <= w.limit)
                continue;
            EXPECT_EQ(w.call(text.c_str() + text.size() - (count < 100 ? count : 100), count), -EINVAL)
                << w.name << " count " << count;
        }
        {
            // Refused without reading: unreadable text is still -EINVAL.
            host_user_hole hole(text.c_str(), text.size());
            EXPECT_EQ(w.call(text.c_str() + text.size() - w.limit - 1, w.limit + 1), -EINVAL) << w.name;
        }
        // At the limit the length check lets the text through to the copy.
        EXPECT_EQ(w.call(text.c_str() + text.size() - w.limit, w.limit), 0) << w.name;
    }
    EXPECT_EQ(ull, 42u);
    EXPECT_EQ(ll, 42);
    EXPECT_EQ(ul, 42u);
    EXPECT_EQ(l, 42);
    EXPECT_EQ(ui, 42u);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(us, 42u);
    EXPECT_EQ(ss, 42);
    EXPECT_EQ(uc, 42u);
    EXPECT_EQ(sc, 42);
    unsigned int v = 7;
    EXPECT_EQ(kstrtouint_from_user("4294967296000000000000000000000000000000", 40, 10, &v), -EINVAL);
    EXPECT_EQ(v, 7u);
}

// Exactly count bytes of user text are read: a fault just after them is
// never seen, one inside them is -EFAULT with the result untouched, and
// so is text reaching past the address limit.
TEST(KstrtoxFromUser, ReadsExactlyCountBytes)
{
    char text[8] = "-42\n99";
    int v = 7;
    {
        host_user_hole hole(text + 4, 4);
        EXPECT_EQ(kstrtoint_from_user(text, 4, 10, &v), 0);
        EXPECT_EQ(v, -42);
        v = 7;
        EXPECT_EQ(kstrtoint_from_user(text, 5, 10, &v), -EFAULT);
        EXPECT_EQ(v, 7);
    }
    {
        host_user_hole hole(text, 1);
        EXPECT_EQ(kstrtoint_from_user(text, 3, 10, &v), -EFAULT);
        EXPECT_EQ(v, 7);
    }
    {
        host_user_limit limit(text + 3);
        EXPECT_EQ(kstrtoint_from_user(text, 3, 10, &v), 0);
        EXPECT_EQ(v, -42);
        v = 7;
        EXPECT_EQ(kstrtoint_from_user(text, 4, 10, &v), -EFAULT);
        EXPECT_EQ(v, 7);
    }
    // Text that converts to nothing is still -EINVAL after the copy.
    unsigned long long u = 1;
    EXPECT_EQ(kstrtoull_from_user(text, 3, 10, &u), -EINVAL);
    EXPECT_EQ(kstrtoull_from_user(text + 1, 0, 10, &u), -EINVAL);
    EXPECT_EQ(u, 1u);
}

TEST(ParseIntegerLimit, StopsAtTheLimit)
{
    unsigned long long v = 1;
    EXPECT_EQ(_parse_integer_limit("12345", 10, &v, 3), 3u);
    EXPECT_EQ(v, 123u);
    EXPECT_EQ(_parse_integer_limit("12345", 10, &v, 0), 0u);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(_parse_integer_limit("12", 10, &v, 9), 2u);
    EXPECT_EQ(v, 12u);
    // Overflow is judged on the digits inside the limit only.
    EXPECT_EQ(_parse_integer_limit("99999999999999999999", 10, &v, 19), 19u);
    EXPECT_EQ(v, 9999999999999999999ull);
    EXPECT_EQ(_parse_integer_limit("99999999999999999999", 10, &v, 20), 20u | KSTRTOX_OVERFLOW);
}

TEST(CmdlineFindOptionBool, WholeWords)
{
    struct {
        const char *cmdline;
        const char *option;
        int pos;
    } cases[] = {
        {"quiet nosmp", "nosmp", 7},
        {"quiet nosmp", "nos", 0},
        {"nos", "nosmp", 0},
        {"nosmp", "nosmp", 1},
        {"nosmpx nosmp", "nosmp", 8},
        {"xnosmp nosmp", "nosmp", 8},
        {"nosmp=1", "nosmp", 0},
        {"a\tnosmp\n", "nosmp", 3},
        {"a\001nosmp", "nosmp", 3},
        {"a\x80nosmp", "nosmp", 0},
        {"  ", "nosmp", 0},
        {"", "nosmp", 0},
        {"quiet", "quiet", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cmdline_find_option_bool(c.cmdline, c.option), c.pos) << c.cmdline << " / " << c.option;
    EXPECT_EQ(cmdline_find_option_bool(nullptr, "nosmp"), -1);
}

// Only the first 2048 characters are looked at.
TEST(CmdlineFindOptionBool, SizeLimit)
{
    std::string line(COMMAND_LINE_SIZE - 6, 'x');
    line += " quiet"; // 'q' at position 2044, the 't' is the 2048th character
    EXPECT_EQ(cmdline_find_option_bool(line.c_str(), "quiet"), COMMAND_LINE_SIZE - 4);
    line += " nosmp";
    EXPECT_EQ(cmdline_find_option_bool(line.c_str(), "nosmp"), 0);
    // The limit ends the word as a NUL would: "quie" is used up on the
    // 2048th character and matches; "qui" leaves that 'e' over and does not.
    std::string cut(COMMAND_LINE_SIZE - 5, 'x');
    cut += " quiet";
    EXPECT_EQ(cmdline_find_option_bool(cut.c_str(), "quie"), COMMAND_LINE_SIZE - 3);
    EXPECT_EQ(cmdline_find_option_bool(cut.c_str(), "quiet"), 0);
    EXPECT_EQ(cmdline_find_option_bool(cut.c_str(), "qui"), 0);
}

} // namespace
