// The output helpers of sequential record files at the edge of their
// buffer: a record is complete only while it leaves at least one byte
// free; anything that does not fit marks overflow (count == size) so the
// reader grows the buffer and asks again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tovix/list.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>

namespace {

// A seq_file over a buffer of `size` bytes, `used` of them already taken
// by earlier output of the record.
struct SeqBuf {
    std::vector<char> mem;
    seq_file m{};
    SeqBuf(size_t size, size_t used = 0) : mem(size + 8, '#')
    {
        m.buf = mem.data();
        m.size = size;
        m.count = used;
    }
    std::string text() const { return std::string(m.buf, m.count); }
    bool overflowed() const { return m.count == m.size; }
    // Nothing was written past the end of the buffer.
    bool guard_intact() const
    {
        for (size_t i = m.size; i < mem.size(); i++)
            if (mem[i] != '#')
                return false;
        return true;
    }
};

// Each helper with output of a known length, tried with the free space
// one byte more than it needs (fits), exactly what it needs (overflow: a
// full buffer is not a complete record) and one byte less.
struct EdgeCase {
    const char *what;
    size_t len; // bytes the output takes
    int (*emit)(seq_file *m);
    const char *expect;
};

const EdgeCase edge_cases[] = {
    {"puts", 5, [](seq_file *m) { return seq_puts(m, "hello"); }, "hello"},
    {"write", 3, [](seq_file *m) { return seq_write(m, "a\0b", 3); }, "a\0b"},
    {"printf", 7, [](seq_file *m) { return seq_printf(m, "%d-%s", 42, "abcd"); }, "42-abcd"},
    {"escape", 11, [](seq_file *m) { return seq_escape(m, "a b\tc", " \t"); }, "a\\040b\\011c"},
    {"decimal_ull", 6, [](seq_file *m) { return seq_put_decimal_ull(m, ' ', 12345); }, " 12345"},
    {"decimal_ll", 4, [](seq_file *m) { return seq_put_decimal_ll(m, ':', -42); }, ":-42"},
};

TEST(SeqFileOutput, OverflowEdgeForEveryHelper)
{
    for (const EdgeCase &c : edge_cases) {
        SCOPED_TRACE(c.what);
        size_t len = c.len;
        for (size_t used : {size_t(0), size_t(17)}) {
            {
                SeqBuf b(used + len + 1, used);
                EXPECT_EQ(c.emit(&b.m), 0);
                EXPECT_EQ(b.m.count, used + len);
                EXPECT_EQ(std::string(b.m.buf + used, len), std::string(c.expect, len));
                EXPECT_TRUE(b.guard_intact());
            }
            {
                SeqBuf b(used + len, used);
                EXPECT_EQ(c.emit(&b.m), -1);
                EXPECT_TRUE(b.overflowed());
                EXPECT_TRUE(b.guard_intact());
            }
            {
                SeqBuf b(used + len - 1, used);
                EXPECT_EQ(c.emit(&b.m), -1);
                EXPECT_TRUE(b.overflowed());
                EXPECT_TRUE(b.guard_intact());
            }
        }
    }
}

TEST(SeqFileOutput, PutcFillsTheLastByte)
{
    // One character is the exception: it may take the very last byte.
    SeqBuf b(4, 3);
    EXPECT_EQ(seq_putc(&b.m, 'x'), 0);
    EXPECT_EQ(b.m.count, 4u);
    EXPECT_EQ(seq_putc(&b.m, 'y'), -1);
    EXPECT_EQ(b.m.count, 4u);
    EXPECT_TRUE(b.guard_intact());
}

TEST(SeqFileOutput, OverflowSticksUntilTheRecordIsRedone)
{
    SeqBuf b(8);
    EXPECT_EQ(seq_puts(&b.m, "12345678"), -1);
    // After overflow nothing more is accepted, not even a small piece.
    EXPECT_EQ(seq_puts(&b.m, "a"), -1);
    EXPECT_EQ(seq_printf(&b.m, "%c", 'a'), -1);
    EXPECT_EQ(seq_put_decimal_ull(&b.m, 0, 1), -1);
    EXPECT_TRUE(b.overflowed());
}

TEST(SeqFileOutput, EscapeNeedsFourBytesPerEscape)
{
    // Plain bytes fit up to the last free byte but one; an escape needs
    // all four of its bytes.
    struct {
        const char *src;
        size_t size;
        int ret;
        const char *out;
    } cases[] = {
        {"ab", 3, 0, "ab"},
        {"ab", 2, -1, nullptr},
        {" ", 5, 0, "\\040"},
        {" ", 4, -1, nullptr},
        {"x ", 5, -1, nullptr},
        {"x ", 6, 0, "x\\040"},
        {"\\", 5, 0, "\\134"},
        {"\n\n", 9, 0, "\\012\\012"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.src);
        SCOPED_TRACE(c.size);
        SeqBuf b(c.size);
        EXPECT_EQ(seq_escape(&b.m, c.src, " \t\n\\"), c.ret);
        if (c.ret == 0)
            EXPECT_EQ(b.text(), c.out);
        else
            EXPECT_TRUE(b.overflowed());
        EXPECT_TRUE(b.guard_intact());
    }
}

TEST(SeqFileOutput, DecimalNumbers)
{
    struct {
        char delim;
        long long num;
        const char *out;
    } cases[] = {
        {0, 0, "0"},
        {' ', 9, " 9"},
        {' ', 10, " 10"},
        {0, 4294967296LL, "4294967296"},
        {' ', -1, " -1"},
        {0, -10, "-10"},
        {',', 9223372036854775807LL, ",9223372036854775807"},
    };
    for (auto &c : cases) {
        SeqBuf b(64);
        EXPECT_EQ(seq_put_decimal_ll(&b.m, c.delim, c.num), 0);
        EXPECT_EQ(b.text(), c.out);
    }
    SeqBuf big(64);
    EXPECT_EQ(seq_put_decimal_ull(&big.m, 0, 18446744073709551615ULL), 0);
    EXPECT_EQ(big.text(), "18446744073709551615");

    // A single digit needs two free bytes up front even without a
    // delimiter; a negative number three.
    SeqBuf two(2);
    EXPECT_EQ(seq_put_decimal_ull(&two.m, 0, 7), -1);
    SeqBuf three(3);
    EXPECT_EQ(seq_put_decimal_ull(&three.m, 0, 7), 0);
    EXPECT_EQ(three.text(), "7");
    SeqBuf neg(3);
    EXPECT_EQ(seq_put_decimal_ll(&neg.m, 0, -7), -1);
    EXPECT_TRUE(neg.overflowed());
}

TEST(SeqFileOutput, PadToTheColumn)
{
    SeqBuf b(32);
    seq_puts(&b.m, "ab");
    b.m.pad_until = 6;
    seq_pad(&b.m, '\n');
    EXPECT_EQ(b.text(), "ab    \n");

    // Already past the column: only the character.
    SeqBuf c(32);
    seq_puts(&c.m, "abcdefgh");
    c.m.pad_until = 4;
    seq_pad(&c.m, 0);
    EXPECT_EQ(c.text(), "abcdefgh");
}

TEST(SeqFileOutput, MangleInPlace)
{
    // The text sits at the end of the buffer (where path building puts
    // it); escaping writes toward the front.
    char buf[32];
    const char *path = "/a b";
    char *p = buf + sizeof(buf) - strlen(path) - 1;
    strcpy(p, path);
    char *end = mangle_path(buf, p, " ");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(buf, end), "/a\\040b");

    // No room to grow: the output would overrun input not yet read.
    char tight[8] = "  ";
    EXPECT_EQ(mangle_path(tight, tight, " "), nullptr);
    // Three bytes of slack are enough for one escape.
    char slack[16];
    strcpy(slack + 3, " x");
    end = mangle_path(slack, slack + 3, " ");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(slack, end), "\\040x");
}

TEST(SeqFileOutput, ListIteration)
{
    struct item {
        list_head link;
        int v;
    } items[3];
    LIST_HEAD(head);
    for (int i = 0; i < 3; i++) {
        items[i].v = i;
        list_add_tail(&items[i].link, &head);
    }
    EXPECT_EQ(seq_list_start(&head, 0), &items[0].link);
    EXPECT_EQ(seq_list_start(&head, 2), &items[2].link);
    EXPECT_EQ(seq_list_start(&head, 3), nullptr);
    EXPECT_EQ(seq_list_start_head(&head, 0), &head);
    EXPECT_EQ(seq_list_start_head(&head, 1), &items[0].link);
    EXPECT_EQ(seq_list_start_head(&head, 4), nullptr);

    loff_t pos = 1;
    EXPECT_EQ(seq_list_next(&items[1].link, &head, &pos), &items[2].link);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(seq_list_next(&items[2].link, &head, &pos), nullptr);
    EXPECT_EQ(pos, 3);
    // From the header record to the first entry.
    pos = 0;
    EXPECT_EQ(seq_list_next(&head, &head, &pos), &items[0].link);
}

} // namespace
