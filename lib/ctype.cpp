// The Latin-1 class table behind <tovix/ctype.h>.  Built at compile time
// from the class ranges so that the ranges, not 256 hand-typed entries,
// are what a reader checks.
#include <tovix/ctype.h>

namespace {

constexpr bool in(unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

constexpr unsigned char classify(unsigned c)
{
    unsigned char bits = 0;
    if (in(c, 0x41, 0x5a) || in(c, 0xc0, 0xd6) || in(c, 0xd8, 0xde))
        bits |= CTYPE_UPPER;
    if (in(c, 0x61, 0x7a) || in(c, 0xdf, 0xf6) || in(c, 0xf8, 0xff))
        bits |= CTYPE_LOWER;
    if (in(c, 0x30, 0x39))
        bits |= CTYPE_DIGIT;
    // 0x80-0x9f belong to no class at all.
    if (in(c, 0x00, 0x1f) || c == 0x7f)
        bits |= CTYPE_CNTRL;
    if (in(c, 0x21, 0x2f) || in(c, 0x3a, 0x40) || in(c, 0x5b, 0x60) || in(c, 0x7b, 0x7e) ||
        in(c, 0xa1, 0xbf) || c == 0xd7 || c == 0xf7)
        bits |= CTYPE_PUNCT;
    if (in(c, 0x09, 0x0d) || c == 0x20 || c == 0xa0)
        bits |= CTYPE_SPACE;
    if (in(c, 0x41, 0x46) || in(c, 0x61, 0x66))
        bits |= CTYPE_HEXLETTER;
    if (c == 0x20 || c == 0xa0)
        bits |= CTYPE_HARDSPACE;
    return bits;
}

} // namespace

#define CT4(b) classify(b), classify((b) + 1), classify((b) + 2), classify((b) + 3)
#define CT16(b) CT4(b), CT4((b) + 4), CT4((b) + 8), CT4((b) + 12)
#define CT64(b) CT16(b), CT16((b) + 16), CT16((b) + 32), CT16((b) + 48)

extern "C" constinit const unsigned char _ctype[256] = {
    CT64(0x00), CT64(0x40), CT64(0x80), CT64(0xc0),
};
