// The display's line and its frames.
#include "braille_line.h"

namespace braille {

namespace {

constexpr u8 STX = 0x02;
// The line ends with the byte it starts with.
constexpr u8 ETX = 0x02;
constexpr u8 SOH = 0x01;
constexpr u8 LINE_CMD = '>';

// Bytes the display reads as framing are sent behind SOH, with bit 6 set.
unsigned int put_escaped(u8 *out, u8 c)
{
    if (c <= 0x05) {
        out[0] = SOH;
        out[1] = (u8)(c | 0x40);
        return 2;
    }
    out[0] = c;
    return 1;
}

// One cell as the display can show it: one byte, blank for an empty
// cell, '?' for what a byte cannot hold.
u8 cell(u16 c)
{
    if (c >= 0x100)
        return '?';
    if (c == 0)
        return ' ';
    return (u8)c;
}

} // namespace

unsigned int build_frame(const u16 chars[WIDTH], u8 out[FRAME_MAX])
{
    unsigned int n = 0;
    u8 sum = LINE_CMD;
    out[n++] = STX;
    out[n++] = LINE_CMD;
    for (int i = 0; i < WIDTH; i++) {
        u8 c = cell(chars[i]);
        sum ^= c;
        n += put_escaped(out + n, c);
    }
    n += put_escaped(out + n, sum);
    out[n++] = ETX;
    return n;
}

void mini_console::reset()
{
    clear();
    newline = true;
}

void mini_console::clear()
{
    for (auto &c : buf)
        c = 0;
    cursor = 0;
}

void mini_console::put(unsigned int c)
{
    switch (c) {
    case '\b':
    case 127:
        if (cursor > 0) {
            cursor--;
            buf[cursor] = 0;
        }
        return;
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        newline = true;
        return;
    case '\t':
        c = ' ';
        break;
    default:
        if (c < ' ')
            return;
        break;
    }
    if (newline) {
        clear();
        newline = false;
    }
    if (cursor == WIDTH) {
        // The line is full: it scrolls left, the newest character last.
        for (int i = 0; i < WIDTH - 1; i++)
            buf[i] = buf[i + 1];
    } else {
        cursor++;
    }
    buf[cursor - 1] = (u16)c;
}

bool last_sent::changed(const u16 now[WIDTH])
{
    bool same = true;
    for (int i = 0; i < WIDTH; i++)
        if (chars[i] != now[i])
            same = false;
    if (same)
        return false;
    for (int i = 0; i < WIDTH; i++)
        chars[i] = now[i];
    return true;
}

} // namespace braille
