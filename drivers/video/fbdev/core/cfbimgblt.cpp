// Monochrome glyphs and byte-per-pixel images on a packed-pixel frame
// buffer.
//
// The console draws every run of text through here.  At 8, 16 and 32 bits
// per pixel an image that starts and ends on word boundaries expands
// several glyph bits per store through the tables below; everything else
// is packed pixel by pixel, keeping the screen bits outside the image in
// the first and last word of each line.  Never sleeps, never allocates.
#include <tovix/fb.h>
#include <tovix/export.h>
#include <tovix/spinlock.h>

#include "cfb_pixels.h"

using namespace cfb;

namespace {

// Glyph bits (first pixel in the most significant bit) to a word in which
// each set bit's pixel is all ones.
constexpr u32 cfb_tab8_le[16] = {
    0x00000000, 0xFF000000, 0x00FF0000, 0xFFFF0000, 0x0000FF00, 0xFF00FF00, 0x00FFFF00, 0xFFFFFF00,
    0x000000FF, 0xFF0000FF, 0x00FF00FF, 0xFFFF00FF, 0x0000FFFF, 0xFF00FFFF, 0x00FFFFFF, 0xFFFFFFFF,
};
constexpr u32 cfb_tab16_le[4] = {0x00000000, 0xFFFF0000, 0x0000FFFF, 0xFFFFFFFF};
constexpr u32 cfb_tab32[2] = {0x00000000, 0xFFFFFFFF};

// Packs pixel values into the screen from a bit index on, one line.
class line_packer {
public:
    line_packer(word *base, unsigned long bit, u32 bpp)
        : p_(base + bit / WORD_BITS), s_(bit % WORD_BITS), bpp_(bpp)
    {
        acc_ = s_ ? *p_ & low_bits(s_) : 0;
    }
    void put(word v)
    {
        acc_ |= v << s_;
        unsigned end = s_ + bpp_;
        if (end < WORD_BITS) {
            s_ = end;
            return;
        }
        *p_++ = acc_;
        s_ = end - WORD_BITS;
        acc_ = s_ ? v >> (bpp_ - s_) : 0;
    }
    // Stores the last partial word, keeping the screen's bits above it.
    void finish()
    {
        if (s_)
            merge(p_, acc_, low_bits(s_));
    }

private:
    word *p_;
    unsigned s_;
    u32 bpp_;
    word acc_;
};

// The words one nibble of glyph bits (four pixels, the first in its most
// significant bit) becomes at BPP bits per pixel, from the expansion
// tables: ((fg ^ bg) replicated) AND entry XOR (bg replicated).
template <u32 BPP>
void nibble_words(word *out, word fg, word bg)
{
    constexpr unsigned per = BPP / 8; // words per nibble
    word mul = BPP == 8 ? 0x01010101u : BPP == 16 ? 0x00010001u : 1u;
    word bgx = bg * mul, eorx = (fg ^ bg) * mul;
    for (unsigned n = 0; n < 16; n++)
        for (unsigned k = 0; k < per; k++) {
            word entry = BPP == 8  ? cfb_tab8_le[n]
                         : BPP == 16 ? cfb_tab16_le[(n >> (2 - 2 * k)) & 3]
                                     : cfb_tab32[(n >> (3 - k)) & 1];
            out[n * per + k] = (entry & eorx) ^ bgx;
        }
}

// Ready words for every glyph byte at once (two nibbles' worth), for the
// colours of the image being drawn: one string move a glyph byte.  One
// table serves the whole system; it is kept between images while the
// colours stay, and an image that finds it in use (another processor
// drawing) takes the nibble table of its own.  Never waited for.
struct byte_table {
    raw_spinlock_t lock;
    bool valid;
    u32 bpp;
    word fg, bg;
    word words[256 * 8];
};
constinit byte_table byte_words = {__RAW_SPIN_LOCK_UNLOCKED(byte_words.lock), false, 0, 0, 0, {}};

// Below this many glyph bytes an image does not pay for building the
// table (2 KiB of stores at 32 bits per pixel).
constexpr u32 BYTE_TABLE_MIN_BYTES = 512;

// Words start at bit 0, lines are whole words, and the width fills whole
// words: each glyph byte is two table rows of ready words.
template <u32 BPP>
void blit_mono_fast(word *base, unsigned long bit, unsigned long pitch_bits, const fb_image *image,
                    word fg, word bg)
{
    constexpr unsigned per = BPP / 8, ppw = WORD_BITS / BPP;
    word tab[16 * per];
    nibble_words<BPP>(tab, fg, bg);
    unsigned spitch = (image->width + 7) / 8;
    const word *bytable = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    bool locked = raw_spin_trylock(&byte_words.lock);
    if (locked) {
        byte_table &b = byte_words;
        bool same = b.valid && b.bpp == BPP && b.fg == fg && b.bg == bg;
        if (same || spitch * image->height >= BYTE_TABLE_MIN_BYTES) {
            if (!same) {
                for (unsigned v = 0; v < 256; v++) {
                    copy_words(b.words + v * 2 * per, tab + (v >> 4) * per, per);
                    copy_words(b.words + v * 2 * per + per, tab + (v & 15) * per, per);
                }
                b.valid = true;
                b.bpp = BPP;
                b.fg = fg;
                b.bg = bg;
            }
            bytable = b.words;
        }
    }
    u32 bytes = image->width / 8, tail = image->width % 8; // tail: a multiple of ppw
    const u8 *src = reinterpret_cast<const u8 *>(image->data);
    for (u32 y = 0; y < image->height; y++, bit += pitch_bits, src += spitch) {
        word *p = base + bit / WORD_BITS;
        const u8 *s = src;
        if (bytable) {
            for (u32 k = bytes; k--;)
                p = copy_words(p, bytable + *s++ * 2 * per, 2 * per);
        } else {
            for (u32 k = bytes; k--; p += 2 * per) {
                u8 b = *s++;
                const word *hi = tab + (b >> 4) * per, *lo = tab + (b & 15) * per;
#pragma GCC unroll 4
                for (unsigned i = 0; i < per; i++)
                    p[i] = hi[i];
#pragma GCC unroll 4
                for (unsigned i = 0; i < per; i++)
                    p[per + i] = lo[i];
            }
        }
        // The last byte's first pixels, a word at a time.
        if (tail) {
            const word *hi = tab + (*s >> 4) * per;
            for (unsigned i = 0; i < tail / ppw && i < per; i++)
                *p++ = hi[i];
            if (tail > 4) {
                const word *lo = tab + (*s & 15) * per;
                for (unsigned i = 0; i < (tail - 4) / ppw; i++)
                    *p++ = lo[i];
            }
        }
    }
    if (locked)
        raw_spin_unlock(&byte_words.lock);
    local_irq_restore(flags);
}

void blit_mono_slow(word *base, unsigned long bit, unsigned long pitch_bits, const fb_image *image,
                    u32 bpp, word fg, word bg)
{
    unsigned spitch = (image->width + 7) / 8;
    const u8 *src = reinterpret_cast<const u8 *>(image->data);
    for (u32 y = 0; y < image->height; y++, bit += pitch_bits, src += spitch) {
        line_packer out(base, bit, bpp);
        for (u32 x = 0; x < image->width; x++)
            out.put((src[x / 8] & (0x80 >> (x % 8))) ? fg : bg);
        out.finish();
    }
}

void blit_color(const fb_info *info, word *base, unsigned long bit, unsigned long pitch_bits,
                const fb_image *image, u32 bpp)
{
    const u8 *src = reinterpret_cast<const u8 *>(image->data);
    for (u32 y = 0; y < image->height; y++, bit += pitch_bits) {
        line_packer out(base, bit, bpp);
        for (u32 x = 0; x < image->width; x++)
            out.put(pixel_value(info, *src++));
        out.finish();
    }
}

} // namespace

extern "C" void cfb_imageblit(struct fb_info *info, const struct fb_image *image)
{
    if (screen_unavailable(info) || !image->width || !image->height)
        return;
    u32 bpp = info->var.bits_per_pixel;
    unsigned long bit0;
    word *base = screen_words(info, &bit0);
    unsigned long pitch_bits = (unsigned long)info->fix.line_length * 8;
    unsigned long bit = bit0 + image->dy * pitch_bits + (unsigned long)image->dx * bpp;
    if (image->depth != 1) {
        blit_color(info, base, bit, pitch_bits, image, bpp);
        return;
    }
    word fg = pixel_value(info, image->fg_color), bg = pixel_value(info, image->bg_color);
    if ((bpp == 8 || bpp == 16 || bpp == 32) && bit % WORD_BITS == 0 &&
        info->fix.line_length % 4 == 0 && image->width % (WORD_BITS / bpp) == 0)
        bpp == 8    ? blit_mono_fast<8>(base, bit, pitch_bits, image, fg, bg)
        : bpp == 16 ? blit_mono_fast<16>(base, bit, pitch_bits, image, fg, bg)
                    : blit_mono_fast<32>(base, bit, pitch_bits, image, fg, bg);
    else
        blit_mono_slow(base, bit, pitch_bits, image, bpp, fg, bg);
}
EXPORT_SYMBOL(cfb_imageblit);
