// Comparison in constant time, for authentication tags and digests: the
// loop never leaves early and the result is only tested against zero, so
// the time taken tells nothing of where two areas differ.
#include <tovix/crypto.h>
#include <tovix/export.h>
#include <tovix/string.h>

namespace {

// Word loads without alignment assumptions; the compiler makes them plain
// moves on this processor.
inline u32 load32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

} // namespace

extern "C" unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
    auto *pa = static_cast<const u8 *>(a);
    auto *pb = static_cast<const u8 *>(b);
    unsigned long neq = 0;

    // The common tag size needs no loop at all.
    if (size == 16)
        return (load32(pa) ^ load32(pb)) | (load32(pa + 4) ^ load32(pb + 4)) | (load32(pa + 8) ^ load32(pb + 8)) |
               (load32(pa + 12) ^ load32(pb + 12));

    for (; size >= 4; size -= 4, pa += 4, pb += 4)
        neq |= load32(pa) ^ load32(pb);
    // Keeps the byte loop from being turned into an early-exit compare.
    for (; size > 0; size--, pa++, pb++) {
        neq |= *pa ^ *pb;
        __asm__ volatile("" : "+r"(neq));
    }
    return neq;
}
EXPORT_SYMBOL(__crypto_memneq);
