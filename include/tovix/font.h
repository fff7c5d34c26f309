// The built-in console fonts: the VGA code-page-437 glyph sets, 8 pixels
// wide and 8 or 16 high, for the frame-buffer and firmware consoles.  A
// font is 256 glyphs, each one byte per row, high bit leftmost.
#pragma once

#include <tovix/types.h>

constexpr int VGA8x8_IDX = 0;
constexpr int VGA8x16_IDX = 1;

extern "C" {

struct font_desc {
    int idx;
    const char *name;
    int width, height;
    const void *data;  // 256 glyphs of `height` bytes (fonts 8 pixels wide)
    int pref;          // added to the font's score when one is chosen
};

extern const struct font_desc font_vga_8x8, font_vga_8x16;

// The built-in font with exactly this name ("VGA8x16"), or NULL.
const struct font_desc *find_font(const char *name);
// The best font for an xres x yres screen that can show widths and
// heights whose bit (n - 1 for size n) is set in font_w and font_h: 8 high
// on a screen of fewer than 400 lines and taller on the others, within
// the masks.  NULL only when no font is built in.
const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h);

} // extern "C"
