// Screen-to-screen copies on a packed-pixel frame buffer.
//
// Overlap decides the order: a destination below the source, or on the
// same line to its right, is copied from the bottom line up and each line
// from its last word back, so no source bit is overwritten before it is
// read.  Never sleeps, never allocates.
#include <tovix/fb.h>
#include <tovix/export.h>

#include "cfb_pixels.h"

using namespace cfb;

namespace {

// k bits (1 to 32) of the screen from bit index `bit`, in the low bits of
// the result; bits above k are whatever follows.  Reads the next word only
// when the bits reach into it, so a line ending at the end of the memory
// never reads past it.
inline word get_bits(const word *base, unsigned long bit, unsigned k)
{
    const word *p = base + bit / WORD_BITS;
    unsigned o = bit % WORD_BITS;
    if (!o)
        return p[0];
    word v = p[0] >> o;
    if (o + k > WORD_BITS)
        v |= p[1] << (WORD_BITS - o);
    return v;
}

void copy_line_forward(word *base, unsigned long dst, unsigned long src, unsigned long n)
{
    word *d = base + dst / WORD_BITS;
    unsigned off = dst % WORD_BITS;
    if (off + n <= WORD_BITS) {
        merge(d, get_bits(base, src, n) << off, high_bits(off) & low_bits(off + n));
        return;
    }
    if (off) {
        unsigned k = WORD_BITS - off;
        merge(d, get_bits(base, src, k) << off, high_bits(off));
        d++;
        src += k;
        n -= k;
    }
    unsigned long words = n / WORD_BITS;
    if (src % WORD_BITS == 0) {
        const word *s = base + src / WORD_BITS;
        while (words >= 4) {
            d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = s[3];
            d += 4; s += 4; words -= 4;
        }
        while (words--)
            *d++ = *s++;
        src = (s - base) * (unsigned long)WORD_BITS;
    } else {
        // Every destination word joins two neighbouring source words.
        const word *s = base + src / WORD_BITS;
        unsigned o = src % WORD_BITS;
        word lo = s[0];
        for (; words; words--) {
            word hi = s[1];
            *d++ = (lo >> o) | (hi << (WORD_BITS - o));
            lo = hi;
            s++;
            src += WORD_BITS;
        }
    }
    n %= WORD_BITS;
    if (n)
        merge(d, get_bits(base, src, n), low_bits(n));
}

void copy_line_backward(word *base, unsigned long dst, unsigned long src, unsigned long n)
{
    unsigned off = dst % WORD_BITS;
    if (off + n <= WORD_BITS) {
        merge(base + dst / WORD_BITS, get_bits(base, src, n) << off,
              high_bits(off) & low_bits(off + n));
        return;
    }
    unsigned long dend = dst + n, send = src + n;
    unsigned tail = dend % WORD_BITS;
    if (tail) {
        dend -= tail;
        send -= tail;
        merge(base + dend / WORD_BITS, get_bits(base, send, tail), low_bits(tail));
    }
    unsigned long words = (dend - dst) / WORD_BITS;
    word *d = base + dend / WORD_BITS;
    if (send % WORD_BITS == 0) {
        const word *s = base + send / WORD_BITS;
        while (words >= 4) {
            d -= 4; s -= 4;
            d[3] = s[3]; d[2] = s[2]; d[1] = s[1]; d[0] = s[0];
            words -= 4;
        }
        while (words--)
            *--d = *--s;
    } else {
        const word *s = base + send / WORD_BITS; // holds the bits at and above send
        unsigned o = send % WORD_BITS;
        word hi = s[0];
        for (; words; words--) {
            word lo = *--s;
            *--d = (lo >> o) | (hi << (WORD_BITS - o));
            hi = lo;
        }
    }
    if (off)
        merge(base + dst / WORD_BITS, get_bits(base, src, WORD_BITS - off) << off, high_bits(off));
}

} // namespace

extern "C" void cfb_copyarea(struct fb_info *info, const struct fb_copyarea *area)
{
    if (screen_unavailable(info) || !area->width || !area->height)
        return;
    u32 bpp = info->var.bits_per_pixel;
    unsigned long bit0;
    word *base = screen_words(info, &bit0);
    unsigned long pitch = (unsigned long)info->fix.line_length * 8;
    unsigned long n = (unsigned long)area->width * bpp;
    unsigned long dst = bit0 + area->dy * pitch + (unsigned long)area->dx * bpp;
    unsigned long src = bit0 + area->sy * pitch + (unsigned long)area->sx * bpp;
    u32 height = area->height;
    if (area->dy > area->sy || (area->dy == area->sy && area->dx > area->sx)) {
        dst += (height - 1) * pitch;
        src += (height - 1) * pitch;
        for (; height--; dst -= pitch, src -= pitch)
            copy_line_backward(base, dst, src, n);
    } else {
        for (; height--; dst += pitch, src += pitch)
            copy_line_forward(base, dst, src, n);
    }
}
EXPORT_SYMBOL(cfb_copyarea);
