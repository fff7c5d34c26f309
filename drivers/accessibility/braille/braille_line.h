// The display's line: the mini console that collects what the foreground
// terminal writes, and the frame that carries 40 cells to the display.
// Nothing here touches hardware, so the host test program builds it too.
#pragma once

#include <tovix/types.h>

namespace braille {

constexpr int WIDTH = 40;

// STX, '>', 40 cells and the checksum each escaped into at most two
// bytes, and the closing byte.
constexpr unsigned int FRAME_MAX = 2 + 2 * (WIDTH + 1) + 1;

// The frame for 40 characters; its length.
unsigned int build_frame(const u16 chars[WIDTH], u8 out[FRAME_MAX]);

// What the foreground terminal wrote last, one line of it.
struct mini_console {
    u16 buf[WIDTH];
    int cursor;        // cells in use, 0..WIDTH
    bool newline;      // the next printable character starts a new line

    void reset();
    void clear();
    // One character from the terminal's output stream.
    void put(unsigned int c);
};

// The last 40 characters sent: a line equal to them is not sent again.
struct last_sent {
    u16 chars[WIDTH];

    // True (and remembered) when `now` differs from what was sent last.
    bool changed(const u16 now[WIDTH]);
};

} // namespace braille
