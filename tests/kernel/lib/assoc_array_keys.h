// The 128-bit keys the associative-array suites (host and kernel) store:
// three families that share long prefixes, so that the trees grow
// shortcuts and keys leave them at every kind of level.
#pragma once

#include <cstdint>

namespace assoc_keys {

struct key {
    uint32_t w[4];
};

inline bool equal(const key &a, const key &b)
{
    return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
}

inline unsigned long chunk(const key &k, int level)
{
    int w = level / 32;
    return w < 4 ? k.w[w] : 0;
}

// The first bit at which two different keys differ.
inline int first_difference(const key &a, const key &b)
{
    for (int w = 0; w < 4; w++)
        if (uint32_t x = a.w[w] ^ b.w[w])
            return w * 32 + __builtin_ctz(x);
    return 128;
}

// Words 0-2 fixed with word 3 counting (a run to level 96); word 1
// different at bit 17 with word 2 varying in its top bits; word 0
// different in its first nibble; and the first family's prefix with one
// bit changed, at a place that moves with i, so that keys leave the
// others' shortcuts at every level.
inline key family(int i)
{
    uint32_t n = uint32_t(i / 4);
    switch (i % 4) {
    case 0:
        return {{0x5a5a5a5a, 0x12345678, 0x0f0f0f0f, n}};
    case 1:
        return {{0x5a5a5a5a, 0x12345678 ^ (1u << 17), 0x0f0f0f0f ^ (n << 24), 0}};
    case 2:
        return {{0x5a5a5a5b, n * 0x9e3779b9u, 0, n & 3}};
    default: {
        key k = {{0x5a5a5a5a, 0x12345678, 0x0f0f0f0f, n}};
        unsigned bit = (n * 13) % 96;
        k.w[bit / 32] ^= 1u << (bit % 32);
        return k;
    }
    }
}

} // namespace assoc_keys
