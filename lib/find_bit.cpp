// Bit search over 32-bit word bitmaps.  Words are read only while they hold
// bits below size, and bits at or above size are never reported.
#include <tovix/bitmap.h>
#include <tovix/export.h>

namespace {

constexpr unsigned long WORD_BITS = BITMAP_WORD_BITS;

// Words that hold any bit below size, without overflow near the top.
inline unsigned long words_for(unsigned long size) { return size / WORD_BITS + (size % WORD_BITS != 0); }

// One search for set bits in addr ^ invert.
unsigned long next_bit(const bitmap_word *addr, unsigned long size, unsigned long offset, bitmap_word invert)
{
    if (offset >= size)
        return size;
    unsigned long i = offset / WORD_BITS;
    const unsigned long n = words_for(size);
    bitmap_word w = (addr[i] ^ invert) & BITMAP_FIRST_WORD_MASK(offset);
    while (!w) {
        if (++i >= n)
            return size;
        w = addr[i] ^ invert;
    }
    unsigned long bit = i * WORD_BITS + __ffs(w);
    return bit < size ? bit : size;
}

} // namespace

extern "C" {

unsigned long find_next_bit(const bitmap_word *addr, unsigned long size, unsigned long offset)
{
    return next_bit(addr, size, offset, 0);
}
EXPORT_SYMBOL(find_next_bit);

unsigned long find_next_zero_bit(const bitmap_word *addr, unsigned long size, unsigned long offset)
{
    return next_bit(addr, size, offset, ~(bitmap_word)0);
}

unsigned long find_first_bit(const bitmap_word *addr, unsigned long size)
{
    return next_bit(addr, size, 0, 0);
}

unsigned long find_first_zero_bit(const bitmap_word *addr, unsigned long size)
{
    return next_bit(addr, size, 0, ~(bitmap_word)0);
}

unsigned long find_last_bit(const bitmap_word *addr, unsigned long size)
{
    unsigned long i = words_for(size);
    if (!i)
        return size;
    bitmap_word w = addr[--i];
    if (size % WORD_BITS)
        w &= ~(bitmap_word)0 >> (WORD_BITS - size % WORD_BITS);
    for (;;) {
        if (w)
            return i * WORD_BITS + __fls(w);
        if (!i)
            return size;
        w = addr[--i];
    }
}

} // extern "C"
