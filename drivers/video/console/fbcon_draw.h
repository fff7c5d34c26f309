// Helpers shared by the console's drawing back ends (upright bit blitting,
// the three rotations, tiles): glyph bit addressing, the rotation of one
// glyph, cursor heights and the pixmap alignment rule.  Pure functions on
// byte arrays; nothing here draws, allocates or sleeps.
#pragma once

#include <tovix/types.h>

namespace fbcon_draw {

// Bit (x, y) of a row-major bitmap whose rows are `pitch_bits` bits,
// most significant bit of each byte leftmost.
inline bool pattern_test_bit(u32 x, u32 y, u32 pitch_bits, const u8 *pat)
{
    u32 i = y * pitch_bits + x;
    return pat[i / 8] & (0x80 >> (i % 8));
}

inline void pattern_set_bit(u32 x, u32 y, u32 pitch_bits, u8 *pat)
{
    u32 i = y * pitch_bits + x;
    pat[i / 8] |= 0x80 >> (i % 8);
}

// Bytes of one glyph of width w and height h, upright (rotation 0 or 2)
// or turned on its side (rotation 1 or 3).
constexpr u32 glyph_pitch(u32 w) { return (w + 7) / 8; }
constexpr u32 glyph_bytes(u32 w, u32 h, int rotate)
{
    return (rotate & 1) ? glyph_pitch(h) * w : glyph_pitch(w) * h;
}

// Turns one upright w x h glyph into `out` (cleared by the caller) for
// rotation 1 (clockwise), 2 (upside down) or 3 (counter-clockwise).
inline void rotate_glyph(const u8 *in, u8 *out, u32 w, u32 h, int rotate)
{
    u32 src_pitch = glyph_pitch(w) * 8;
    u32 side_pitch = glyph_pitch(h) * 8;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            if (!pattern_test_bit(x, y, src_pitch, in))
                continue;
            if (rotate == 2)
                pattern_set_bit(w - 1 - x, h - 1 - y, src_pitch, out);
            else if (rotate == 1)
                pattern_set_bit(h - 1 - y, x, side_pitch, out);
            else
                pattern_set_bit(y, w - 1 - x, side_pitch, out);
        }
}

// Turns `count` consecutive upright glyphs into `out` (cleared by the
// caller), each in its rotated cell; rotation 0 copies.
inline void rotate_font_glyphs(const u8 *in, u8 *out, u32 w, u32 h, u32 count, int rotate)
{
    u32 s_cell = glyph_bytes(w, h, 0), d_cell = glyph_bytes(w, h, rotate);
    for (u32 i = 0; i < count; i++, in += s_cell, out += d_cell) {
        if (rotate == 0)
            for (u32 k = 0; k < s_cell; k++)
                out[k] = in[k];
        else
            rotate_glyph(in, out, w, h, rotate);
    }
}

// Rows of a cell of height h the cursor covers for a cursor type's size
// (the low four bits): none 0, underline 1 or 2, lower third, lower half,
// two thirds, and the whole cell for the default, block and anything else.
inline u32 cursor_rows(u32 size, u32 h)
{
    switch (size) {
    case 1: return 0;
    case 2: return h < 10 ? 1 : 2;
    case 3: return h / 3;
    case 4: return h / 2;
    case 5: return 2 * h / 3;
    default: return h;
    }
}

// Rows of the underline drawn on monochrome screens.
inline u32 underline_rows(u32 h) { return h < 10 ? 1 : 2; }

// n rounded up to a multiple of a pixmap alignment (a power of two; 0
// counts as 1).
inline u32 align_up(u32 n, u32 align) { return align > 1 ? (n + align - 1) & ~(align - 1) : n; }

} // namespace fbcon_draw
