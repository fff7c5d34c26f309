// Word-level helpers shared by the three packed-pixel drawing operations.
//
// The frame buffer is seen as an array of native 32-bit words; bit b of
// the screen is bit (b mod 32) of word b / 32, so the first pixel of a
// word sits in its least significant bits.  Bit indexes count from the
// word below `screen_base`, which need not itself be word aligned.
#pragma once

#include <tovix/fb.h>

namespace cfb {

using word = u32;
constexpr unsigned WORD_BITS = 32;

// Bits [0, n) of a word; n from 0 to 32.
constexpr word low_bits(unsigned n) { return n >= WORD_BITS ? ~word(0) : (word(1) << n) - 1; }
// Bits [n, 32); n from 0 to 31.
constexpr word high_bits(unsigned n) { return ~word(0) << n; }

// Copies n words and returns the word after the last one written.  On the
// target a string move: the glyph blits copy four ready words per nibble,
// and the move costs one step a word where a loop costs four.
inline word *copy_words(word *dst, const word *src, unsigned n)
{
#if defined(__i386__) && !defined(TOVIX_HOST)
    __asm__ __volatile__("rep movsl" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
    return dst;
#else
    while (n--)
        *dst++ = *src++;
    return dst;
#endif
}

// Replaces the bits of `mask` in *p with those of v (rop copy).
inline void merge(word *p, word v, word mask) { *p = (*p & ~mask) | (v & mask); }

// The word holding `screen_base`, and the bits before the screen's first
// pixel in it.
inline word *screen_words(const fb_info *info, unsigned long *bit_offset)
{
    unsigned long addr = reinterpret_cast<unsigned long>(info->screen_base);
    *bit_offset = (addr & (sizeof(word) - 1)) * 8;
    return reinterpret_cast<word *>(addr & ~(unsigned long)(sizeof(word) - 1));
}

// Pixel value of a colour index: through the pseudo palette on true- and
// direct-colour visuals, else the index itself; cut to the depth.
inline word pixel_value(const fb_info *info, u32 color)
{
    word v = color;
    if (info->fix.visual == FB_VISUAL_TRUECOLOR || info->fix.visual == FB_VISUAL_DIRECTCOLOR)
        v = static_cast<const u32 *>(info->pseudo_palette)[color];
    return v & low_bits(info->var.bits_per_pixel);
}

// True when the drawing operations must leave the screen alone, after
// letting the drawing engine finish what it was doing.
inline bool screen_unavailable(fb_info *info)
{
    if (info->state != FBINFO_STATE_RUNNING)
        return true;
    if (info->fbops && info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    return false;
}

} // namespace cfb
