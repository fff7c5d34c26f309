// Arithmetic shared by algorithm code: the big-endian counter increment of
// counter modes and the buffer XOR of chaining modes.  Word-sized steps
// first, bytes for the rest; neither needs aligned buffers.
#include <tovix/crypto/algapi.h>
#include <tovix/export.h>
#include <tovix/string.h>

namespace {

inline u32 load_be32(const u8 *p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

inline void store_be32(u8 *p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

} // namespace

extern "C" {

void crypto_inc(u8 *a, unsigned int size)
{
    for (; size >= 4; size -= 4) {
        u32 c = load_be32(a + size - 4) + 1;
        store_be32(a + size - 4, c);
        if (c)
            return;
    }
    while (size--) {
        u8 c = ++a[size];
        if (c)
            break;
    }
}
EXPORT_SYMBOL(crypto_inc);

void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
    for (; size >= 4; size -= 4, dst += 4, src += 4) {
        u32 d, s;
        memcpy(&d, dst, 4);
        memcpy(&s, src, 4);
        d ^= s;
        memcpy(dst, &d, 4);
    }
    while (size--)
        *dst++ ^= *src++;
}
EXPORT_SYMBOL(crypto_xor);

} // extern "C"
