// The Unicode transformation formats: one UTF-8 sequence to and from a
// code point, and whole UTF-8 and UTF-16 texts to each other.  Pure
// functions with no state and no allocation; portable (host-tested).
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/nls.h>

namespace {

constexpr unicode_t UNICODE_MAX = 0x10ffff;
constexpr unicode_t PLANE_SIZE = 0x10000;
// A surrogate is 0xd800-0xdfff; the 0x400 bit tells the low half.
constexpr unicode_t SURROGATE_MASK = 0xfffff800;
constexpr unicode_t SURROGATE_PAIR = 0xd800;
constexpr unicode_t SURROGATE_LOW = 0x400;
constexpr unicode_t SURROGATE_BITS = 0x3ff;

// One row per sequence length: the lead byte's mask and value, the shift
// of its bits, the widest value the length holds and the smallest it may
// carry (anything smaller has a shorter form).
struct utf8_row {
    int cmask;
    int cval;
    int shift;
    unicode_t lmask;
    unicode_t lval;
};

constexpr utf8_row utf8_table[] = {
    {0x80, 0x00, 0 * 6, 0x7f, 0},
    {0xe0, 0xc0, 1 * 6, 0x7ff, 0x80},
    {0xf0, 0xe0, 2 * 6, 0xffff, 0x800},
    {0xf8, 0xf0, 3 * 6, 0x1fffff, 0x10000},
    {0xfc, 0xf8, 4 * 6, 0x3ffffff, 0x200000},
    {0xfe, 0xfc, 5 * 6, 0x7fffffff, 0x4000000},
    {0, 0, 0, 0, 0},
};

bool is_surrogate(unicode_t u) { return (u & SURROGATE_MASK) == SURROGATE_PAIR; }

constexpr bool host_little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// A unit between host order and the order `endian` names (the same swap
// both ways).
char16_t in_order(char16_t unit, enum utf16_endian endian)
{
    bool swap = (endian == UTF16_BIG_ENDIAN && host_little) || (endian == UTF16_LITTLE_ENDIAN && !host_little);
    return swap ? static_cast<char16_t>((unit >> 8) | (unit << 8)) : unit;
}

} // namespace

extern "C" {

int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu)
{
    if (inlen < 1)
        return -1;
    const int c0 = *s;
    unicode_t l = static_cast<unicode_t>(c0);
    int nc = 0;
    for (const utf8_row *t = utf8_table; t->cmask; t++) {
        nc++;
        if ((c0 & t->cmask) == t->cval) {
            l &= t->lmask;
            if (l < t->lval || l > UNICODE_MAX || is_surrogate(l))
                return -1;
            *pu = l;
            return nc;
        }
        if (inlen <= nc)
            return -1;
        s++;
        unicode_t c = (*s ^ 0x80u) & 0xffu;
        if (c & 0xc0)
            return -1; // not a continuation byte
        l = (l << 6) | c;
    }
    return -1;
}
EXPORT_SYMBOL(utf8_to_utf32);

int utf32_to_utf8(unicode_t u, u8 *s, int maxout)
{
    if (!s)
        return 0;
    if (u > UNICODE_MAX || is_surrogate(u))
        return -1;
    int nc = 0;
    for (const utf8_row *t = utf8_table; t->cmask && maxout; t++, maxout--) {
        nc++;
        if (u <= t->lmask) {
            int c = t->shift;
            *s = static_cast<u8>(t->cval | (u >> c));
            while (c > 0) {
                c -= 6;
                *++s = static_cast<u8>(0x80 | ((u >> c) & 0x3f));
            }
            return nc;
        }
    }
    return -1;
}
EXPORT_SYMBOL(utf32_to_utf8);

int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, char16_t *pwcs, int maxout)
{
    char16_t *op = pwcs;
    while (inlen > 0 && maxout > 0 && *s) {
        if (!(*s & 0x80)) {
            *op++ = in_order(*s++, endian);
            inlen--;
            maxout--;
            continue;
        }
        unicode_t u;
        int size = utf8_to_utf32(s, inlen, &u);
        if (size < 0)
            return -EINVAL;
        if (u >= PLANE_SIZE) {
            if (maxout < 2)
                break; // half a pair would be worse than none
            u -= PLANE_SIZE;
            *op++ = in_order(static_cast<char16_t>(SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS)), endian);
            *op++ = in_order(static_cast<char16_t>(SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS)), endian);
            maxout -= 2;
        } else {
            *op++ = in_order(static_cast<char16_t>(u), endian);
            maxout--;
        }
        s += size;
        inlen -= size;
    }
    return static_cast<int>(op - pwcs);
}
EXPORT_SYMBOL(utf8s_to_utf16s);

int utf16s_to_utf8s(const char16_t *pwcs, int inlen, enum utf16_endian endian, u8 *s, int maxout)
{
    u8 *op = s;
    while (inlen > 0 && maxout > 0) {
        unicode_t u = in_order(*pwcs, endian);
        if (!u)
            break;
        pwcs++;
        inlen--;
        if (u < 0x80) {
            *op++ = static_cast<u8>(u);
            maxout--;
            continue;
        }
        if (is_surrogate(u)) {
            if (u & SURROGATE_LOW)
                continue; // a low half with no high one before it
            if (inlen <= 0)
                break; // the text ends inside a pair
            unicode_t v = in_order(*pwcs, endian);
            if (!is_surrogate(v) || !(v & SURROGATE_LOW))
                continue; // an unpaired high half; what follows is read on its own
            u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
            pwcs++;
            inlen--;
        }
        int size = utf32_to_utf8(u, op, maxout);
        if (size > 0) { // a character with no room left is dropped
            op += size;
            maxout -= size;
        }
    }
    return static_cast<int>(op - s);
}
EXPORT_SYMBOL(utf16s_to_utf8s);

} // extern "C"
