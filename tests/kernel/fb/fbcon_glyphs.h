// What a turned console's cached font must hold: each glyph of an
// upright font turned pixel by pixel.  Pixel (x, y) of a glyph w wide and
// h high is turned clockwise (1) to column h-1-y of row x, upside down (2)
// to column w-1-x of row h-1-y, counter-clockwise (3) to column y of row
// w-1-x; turned glyphs are rows of whole bytes, high bit leftmost.
#pragma once

#include <tovix/types.h>

namespace fbcon_glyphs {

inline bool pixel(const u8 *g, unsigned pitch, unsigned x, unsigned y)
{
    return g[y * pitch + x / 8] & (0x80 >> (x % 8));
}

inline void set(u8 *g, unsigned pitch, unsigned x, unsigned y) { g[y * pitch + x / 8] |= 0x80 >> (x % 8); }

// Bytes of one turned glyph.
inline unsigned turned_size(unsigned w, unsigned h, int rotate)
{
    return (rotate == 1 || rotate == 3) ? w * ((h + 7) / 8) : h * ((w + 7) / 8);
}

// Turns glyph src (w x h) into dst (turned_size bytes, cleared here).
inline void turn(const u8 *src, u8 *dst, unsigned w, unsigned h, int rotate)
{
    unsigned sp = (w + 7) / 8;
    unsigned dp = (rotate == 1 || rotate == 3) ? (h + 7) / 8 : sp;
    for (unsigned i = 0; i < turned_size(w, h, rotate); i++)
        dst[i] = 0;
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            if (!pixel(src, sp, x, y))
                continue;
            switch (rotate) {
            case 1: set(dst, dp, h - 1 - y, x); break;
            case 2: set(dst, dp, w - 1 - x, h - 1 - y); break;
            case 3: set(dst, dp, y, w - 1 - x); break;
            default: set(dst, dp, x, y); break;
            }
        }
}

// Number of glyphs among count whose turned bytes in cache differ from
// the reference.
inline unsigned wrong_glyphs(const u8 *font, const u8 *cache, unsigned count, unsigned w, unsigned h,
                             int rotate)
{
    u8 want[32 * 4];
    unsigned size = turned_size(w, h, rotate), src = h * ((w + 7) / 8), wrong = 0;
    for (unsigned g = 0; g < count; g++) {
        turn(font + g * src, want, w, h, rotate);
        for (unsigned i = 0; i < size; i++)
            if (cache[g * size + i] != want[i]) {
                wrong++;
                break;
            }
    }
    return wrong;
}

} // namespace fbcon_glyphs
