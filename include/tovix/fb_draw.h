// Generic drawing on a linear packed-pixel frame buffer, and the software
// cursor the console's back ends fall back on.
//
// The three cfb_* operations go in a driver's fb_fillrect, fb_copyarea and
// fb_imageblit slots when it has no drawing engine.  They address the
// frame buffer as native 32-bit little-endian words (the first pixel of a
// word in its least significant bits), handle every depth from 1 to 32
// bits per pixel including 12 and 24, which straddle words, and never
// sleep or allocate: the console draws through them from the kernel-log
// path with interrupts off.  Rectangles are not clipped: the caller keeps
// them inside the frame buffer.  While the frame buffer is suspended
// (`state` not 0) they draw nothing; they call the driver's fb_sync first.
//
// Included through <tovix/fb.h>.
#pragma once

struct fb_info;
struct fb_fillrect;
struct fb_copyarea;
struct fb_image;
struct fb_cursor;

extern "C" {

// Solid rectangle of `color` (a pseudo-palette index on true- and
// direct-colour visuals), copied (rop 0) or XOR-ed (rop 1).
void cfb_fillrect(struct fb_info *info, const struct fb_fillrect *rect);

// Screen-to-screen copy; overlapping areas are copied safely in either
// direction.
void cfb_copyarea(struct fb_info *info, const struct fb_copyarea *area);

// Monochrome (depth 1, rows of (width + 7) / 8 bytes, most significant bit
// leftmost) or one-byte-per-pixel image.
void cfb_imageblit(struct fb_info *info, const struct fb_image *image);

// Draws a cursor record with the driver's fb_imageblit: the glyph XOR (rop
// 1) or AND the mask while enabled, the bare glyph while not.  0, or
// -ENOMEM when its scratch image cannot be allocated.  Never sleeps.
int soft_cursor(struct fb_info *info, struct fb_cursor *cursor);

} // extern "C"
