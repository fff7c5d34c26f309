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

void blit_mono_fast(word *base, unsigned long bit, unsigned long pitch_bits, const fb_image *image,
                    u32 bpp, word fg, word bg)
{
    const u32 *tab = bpp == 8 ? cfb_tab8_le : bpp == 16 ? cfb_tab16_le : cfb_tab32;
    unsigned ppw = WORD_BITS / bpp; // glyph bits per word
    word mul = bpp == 8 ? 0x01010101u : bpp == 16 ? 0x00010001u : 1u;
    word bgx = bg * mul, eorx = (fg ^ bg) * mul;
    unsigned spitch = (image->width + 7) / 8;
    word idx_mask = low_bits(ppw);
    const u8 *src = reinterpret_cast<const u8 *>(image->data);
    for (u32 y = 0; y < image->height; y++, bit += pitch_bits, src += spitch) {
        word *p = base + bit / WORD_BITS;
        const u8 *s = src;
        unsigned shift = 8;
        for (u32 k = image->width / ppw; k--;) {
            shift -= ppw;
            *p++ = (tab[(*s >> shift) & idx_mask] & eorx) ^ bgx;
            if (!shift) {
                shift = 8;
                s++;
            }
        }
    }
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
        blit_mono_fast(base, bit, pitch_bits, image, bpp, fg, bg);
    else
        blit_mono_slow(base, bit, pitch_bits, image, bpp, fg, bg);
}
EXPORT_SYMBOL(cfb_imageblit);
