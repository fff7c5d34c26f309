// Solid rectangles on a packed-pixel frame buffer.
//
// Never sleeps, never allocates: the console fills from the kernel-log
// path.  Depths dividing 32 repeat one pattern word along the line; 12 and
// 24 bits per pixel straddle words, so their pattern is moved to the
// line's pixel phase and then advanced word by word.
#include <tovix/fb.h>
#include <tovix/bug.h>
#include <tovix/printk.h>
#include <tovix/export.h>

#include "cfb_pixels.h"

using namespace cfb;

namespace {

// A pixel value repeated across a word, starting with a whole pixel at
// bit 0.
word pixel_to_pat(u32 bpp, word pixel)
{
    switch (bpp) {
    case 1: return pixel ? ~word(0) : 0;
    case 2: return pixel * 0x55555555u;
    case 4: return pixel * 0x11111111u;
    case 8: return pixel * 0x01010101u;
    case 12: return pixel * 0x01001001u;
    case 16: return pixel * 0x00010001u;
    case 24: return pixel * 0x01000001u;
    case 32: return pixel;
    }
    WARN(1, "pixel_to_pat(): unsupported pixelformat %d\n", bpp);
    return 0;
}

// One rectangle line of n bits from bit `off` of *p, with a pattern that
// is the same in every word.
template <bool Xor>
void fill_line(word *p, unsigned off, unsigned long n, word pat)
{
    if (off + n <= WORD_BITS) {
        word m = high_bits(off) & low_bits(off + n);
        Xor ? (void)(*p ^= pat & m) : merge(p, pat, m);
        return;
    }
    if (off) {
        word m = high_bits(off);
        Xor ? (void)(*p ^= pat & m) : merge(p, pat, m);
        p++;
        n -= WORD_BITS - off;
    }
    unsigned long words = n / WORD_BITS;
    while (words >= 8) {
        if (Xor) {
            p[0] ^= pat; p[1] ^= pat; p[2] ^= pat; p[3] ^= pat;
            p[4] ^= pat; p[5] ^= pat; p[6] ^= pat; p[7] ^= pat;
        } else {
            p[0] = pat; p[1] = pat; p[2] = pat; p[3] = pat;
            p[4] = pat; p[5] = pat; p[6] = pat; p[7] = pat;
        }
        p += 8;
        words -= 8;
    }
    while (words--) {
        Xor ? (void)(*p ^= pat) : (void)(*p = pat);
        p++;
    }
    n %= WORD_BITS;
    if (n) {
        word m = low_bits(n);
        Xor ? (void)(*p ^= pat & m) : merge(p, pat, m);
    }
}

// The same for depths whose pixels straddle words: `pat` is right for the
// first word, and after each word it moves on by 32 bits of pixels.
template <bool Xor>
void fill_line_straddling(word *p, unsigned off, unsigned long n, word pat, unsigned left,
                          unsigned right)
{
    auto advance = [&](word w) { return (w << left) | (w >> right); };
    if (off + n <= WORD_BITS) {
        word m = high_bits(off) & low_bits(off + n);
        Xor ? (void)(*p ^= pat & m) : merge(p, pat, m);
        return;
    }
    if (off) {
        word m = high_bits(off);
        Xor ? (void)(*p ^= pat & m) : merge(p, pat, m);
        p++;
        n -= WORD_BITS - off;
        pat = advance(pat);
    }
    unsigned long words = n / WORD_BITS;
    while (words >= 4) {
        for (int i = 0; i < 4; i++) {
            Xor ? (void)(p[i] ^= pat) : (void)(p[i] = pat);
            pat = advance(pat);
        }
        p += 4;
        words -= 4;
    }
    while (words--) {
        Xor ? (void)(*p ^= pat) : (void)(*p = pat);
        p++;
        pat = advance(pat);
    }
    n %= WORD_BITS;
    if (n) {
        word m = low_bits(n);
        Xor ? (void)(*p ^= pat & m) : merge(p, pat, m);
    }
}

// The pattern word starts with a whole pixel at bit 0; a line whose first
// pixel starts at bit `off` of its word needs pixel phase (-off mod bpp) at
// bit 0.  Both shifted copies agree where they overlap, since a word holds
// more than one pixel period.  (Depths dividing 32 need this only on a
// screen whose lines or base are not pixel aligned to words.)
inline word pattern_at(word pat, u32 bpp, unsigned off)
{
    unsigned phase = (bpp - off % bpp) % bpp;
    return phase ? (pat >> phase) | (pat << (bpp - phase)) : pat;
}

template <bool Xor>
void fill(word *base, unsigned long bit, unsigned long pitch_bits, u32 height, unsigned long n,
          u32 bpp, word pat)
{
    if (WORD_BITS % bpp == 0) {
        for (; height--; bit += pitch_bits)
            fill_line<Xor>(base + bit / WORD_BITS, bit % WORD_BITS, n,
                           pattern_at(pat, bpp, bit % WORD_BITS));
        return;
    }
    unsigned left = bpp - WORD_BITS % bpp, right = WORD_BITS % bpp;
    for (; height--; bit += pitch_bits) {
        unsigned off = bit % WORD_BITS;
        fill_line_straddling<Xor>(base + bit / WORD_BITS, off, n, pattern_at(pat, bpp, off), left,
                                  right);
    }
}

} // namespace

extern "C" void cfb_fillrect(struct fb_info *info, const struct fb_fillrect *rect)
{
    if (screen_unavailable(info) || !rect->width || !rect->height)
        return;
    u32 bpp = info->var.bits_per_pixel;
    word pat = pixel_to_pat(bpp, pixel_value(info, rect->color));
    u32 rop = rect->rop;
    if (rop != ROP_COPY && rop != ROP_XOR) {
        pr_err("cfb_fillrect(): unknown rop, defaulting to ROP_COPY\n");
        rop = ROP_COPY;
    }
    unsigned long bit;
    word *base = screen_words(info, &bit);
    unsigned long pitch_bits = (unsigned long)info->fix.line_length * 8;
    bit += rect->dy * pitch_bits + (unsigned long)rect->dx * bpp;
    unsigned long n = (unsigned long)rect->width * bpp;
    if (rop == ROP_XOR)
        fill<true>(base, bit, pitch_bits, rect->height, n, bpp, pat);
    else
        fill<false>(base, bit, pitch_bits, rect->height, n, bpp, pat);
}
EXPORT_SYMBOL(cfb_fillrect);
