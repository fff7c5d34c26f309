// The braille display's frames, its mini console, and the refusal to send
// a line twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../drivers/accessibility/braille/braille_line.h"

namespace {

using braille::WIDTH;

std::vector<u8> frame_of(const u16 *chars)
{
    u8 out[braille::FRAME_MAX];
    unsigned int n = braille::build_frame(chars, out);
    EXPECT_LE(n, braille::FRAME_MAX);
    return std::vector<u8>(out, out + n);
}

// A line of 40 cells: the given ones first, then empty cells.
struct line {
    u16 c[WIDTH] = {};
    explicit line(std::initializer_list<u16> cells = {})
    {
        int i = 0;
        for (u16 v : cells)
            c[i++] = v;
    }
};

std::string shown(const braille::mini_console &m)
{
    std::string s;
    for (int i = 0; i < WIDTH; i++)
        s += m.buf[i] ? (char)m.buf[i] : '.';
    return s;
}

TEST(BrailleFrame, CellsChecksumAndEscapes)
{
    // The 39 cells after the first are empty, shown as blanks: their
    // checksum share is 39 x 0x20 = 0x20.  Each case gives the first cell,
    // the bytes it becomes, and the checksum bytes.
    struct {
        const char *what;
        u16 first;
        std::vector<u8> cell;
        std::vector<u8> sum;
    } cases[] = {
        {"empty cell", 0x0000, {0x20}, {0x3E}},
        {"plain letter", 'A', {0x41}, {0x3E ^ 0x41 ^ 0x20}},
        {"0x01 escaped", 0x0001, {0x01, 0x41}, {0x3E ^ 0x01 ^ 0x20}},
        {"0x03 escaped", 0x0003, {0x01, 0x43}, {0x3E ^ 0x03 ^ 0x20}},
        {"0x05 escaped", 0x0005, {0x01, 0x45}, {0x3E ^ 0x05 ^ 0x20}},
        {"0x06 is not", 0x0006, {0x06}, {0x3E ^ 0x06 ^ 0x20}},
        {"beyond a byte", 0x2801, {'?'}, {0x3E ^ '?' ^ 0x20}},
        {"0x100 too", 0x0100, {'?'}, {0x3E ^ '?' ^ 0x20}},
        // 0x3E ^ 0x1C ^ 0x20 = 0x02: the checksum is escaped as well.
        {"checksum 0x02", 0x001C, {0x1C}, {0x01, 0x42}},
        // 0x3E ^ 0x1E ^ 0x20 = 0x00.
        {"checksum 0x00", 0x001E, {0x1E}, {0x01, 0x40}},
    };
    for (const auto &c : cases) {
        line l{c.first};
        std::vector<u8> want = {0x02, 0x3E};
        want.insert(want.end(), c.cell.begin(), c.cell.end());
        want.insert(want.end(), WIDTH - 1, 0x20);
        want.insert(want.end(), c.sum.begin(), c.sum.end());
        want.push_back(0x02);
        EXPECT_EQ(want, frame_of(l.c)) << c.what;
    }
}

TEST(BrailleFrame, EveryCellEscapedStillFits)
{
    line l;
    for (auto &v : l.c)
        v = 0x04;
    // 40 x 0x04 XOR to 0: the checksum is '>' itself.
    std::vector<u8> want = {0x02, 0x3E};
    for (int i = 0; i < WIDTH; i++) {
        want.push_back(0x01);
        want.push_back(0x44);
    }
    want.push_back(0x3E);
    want.push_back(0x02);
    EXPECT_EQ(want, frame_of(l.c));
}

TEST(BrailleMiniConsole, WhatTheTerminalWroteLast)
{
    struct {
        const char *what;
        std::string input;
        std::string line; // '.' for an empty cell
        int cursor;
    } cases[] = {
        {"text", "hello", "hello" + std::string(35, '.'), 5},
        {"41 characters show 2 to 41",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmno",
         "BCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmno", 40},
        {"45 characters show 6 to 45",
         "0123456789012345678901234567890123456789ABCDE",
         "56789012345678901234567890123456789ABCDE", 40},
        {"a new line starts with its first character", "one\ntwo",
         "two" + std::string(37, '.'), 3},
        {"the line stays until then", "one\n", "one" + std::string(37, '.'), 3},
        {"carriage return, form feed and vertical tab end lines too", "a\rb\fc\vd",
         "d" + std::string(39, '.'), 1},
        {"backspace blanks the last cell", "abc\b", "ab" + std::string(38, '.'), 2},
        {"DEL too", "abc\x7f\x7f" "d", "ad" + std::string(38, '.'), 2},
        {"backspace on an empty line", "\b\bx", "x" + std::string(39, '.'), 1},
        {"tab is a blank", "a\tb", "a b" + std::string(37, '.'), 3},
        {"other controls are dropped", "a\x1b[1mb\x07", "a[1mb" + std::string(35, '.'), 5},
    };
    for (const auto &c : cases) {
        braille::mini_console m;
        m.reset();
        for (unsigned char ch : c.input)
            m.put(ch);
        EXPECT_EQ(c.line, shown(m)) << c.what;
        EXPECT_EQ(c.cursor, m.cursor) << c.what;
    }
}

TEST(BrailleMiniConsole, CodePointsAboveAByteAreKept)
{
    // The line keeps what the terminal wrote; only the frame turns it into
    // '?'.
    braille::mini_console m;
    m.reset();
    m.put(0x2801);
    EXPECT_EQ(0x2801, m.buf[0]);
    EXPECT_EQ('?', frame_of(m.buf)[2]);
}

TEST(BrailleLastSent, ALineIsSentOnce)
{
    braille::last_sent last = {};
    line a{'a'}, b{'b'}, empty;
    EXPECT_TRUE(last.changed(a.c));
    EXPECT_FALSE(last.changed(a.c)) << "the same line again";
    EXPECT_TRUE(last.changed(b.c));
    EXPECT_TRUE(last.changed(a.c)) << "a line sent before, but not last";
    EXPECT_TRUE(last.changed(empty.c));
    EXPECT_FALSE(last.changed(empty.c));
    // A difference in the last cell counts.
    line z;
    z.c[WIDTH - 1] = 'z';
    EXPECT_TRUE(last.changed(z.c));
}

} // namespace
