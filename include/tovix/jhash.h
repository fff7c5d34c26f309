// The Jenkins lookup3 hash for hash tables: fast, well mixed, not keyed
// against an attacker beyond what initval gives.
#pragma once

#include <tovix/types.h>

#define JHASH_INITVAL 0xdeadbeef

static inline u32 __jhash_rol32(u32 w, unsigned s)
{
    return (w << s) | (w >> (32 - s));
}

// Mixes three words reversibly.
#define __jhash_mix(a, b, c)                              \
    {                                                     \
        a -= c; a ^= __jhash_rol32(c, 4); c += b;         \
        b -= a; b ^= __jhash_rol32(a, 6); a += c;         \
        c -= b; c ^= __jhash_rol32(b, 8); b += a;         \
        a -= c; a ^= __jhash_rol32(c, 16); c += b;        \
        b -= a; b ^= __jhash_rol32(a, 19); a += c;        \
        c -= b; c ^= __jhash_rol32(b, 4); b += a;         \
    }

// Final mixing of three words into c.
#define __jhash_final(a, b, c)                            \
    {                                                     \
        c ^= b; c -= __jhash_rol32(b, 14);                \
        a ^= c; a -= __jhash_rol32(c, 11);                \
        b ^= a; b -= __jhash_rol32(a, 25);                \
        c ^= b; c -= __jhash_rol32(b, 16);                \
        a ^= c; a -= __jhash_rol32(c, 4);                 \
        b ^= a; b -= __jhash_rol32(a, 14);                \
        c ^= b; c -= __jhash_rol32(b, 24);                \
    }

// The hash of length bytes at key (any alignment), read little-endian in
// 32-bit groups.
static inline u32 jhash(const void *key, u32 length, u32 initval)
{
    const u8 *k = (const u8 *)key;
    u32 a, b, c;

    a = b = c = JHASH_INITVAL + length + initval;

    auto word = [](const u8 *p) {
        return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
    };
    while (length > 12) {
        a += word(k);
        b += word(k + 4);
        c += word(k + 8);
        __jhash_mix(a, b, c);
        length -= 12;
        k += 12;
    }
    if (length == 0)
        return c;

    // The last 1 to 12 bytes.
    u32 tail[3] = {0, 0, 0};
    for (u32 j = 0; j < length; j++)
        tail[j / 4] |= (u32)k[j] << (8 * (j % 4));
    a += tail[0];
    b += tail[1];
    c += tail[2];
    __jhash_final(a, b, c);
    return c;
}

// The hash of an array of length 32-bit words.
static inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
    u32 a, b, c;

    a = b = c = JHASH_INITVAL + (length << 2) + initval;

    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        __jhash_mix(a, b, c);
        length -= 3;
        k += 3;
    }

    switch (length) {
    case 3:
        c += k[2];
        [[fallthrough]];
    case 2:
        b += k[1];
        [[fallthrough]];
    case 1:
        a += k[0];
        __jhash_final(a, b, c);
        break;
    case 0:
        break;
    }
    return c;
}

// One to three 32-bit words hashed as jhash2 would hash an array of three:
// the flow and connection hashes of the network core.
static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
    u32 base = JHASH_INITVAL + (3u << 2) + initval;
    a += base;
    b += base;
    c += base;
    __jhash_final(a, b, c);
    return c;
}
static inline u32 jhash_2words(u32 a, u32 b, u32 initval) { return jhash_3words(a, b, 0, initval); }
static inline u32 jhash_1word(u32 a, u32 initval) { return jhash_3words(a, 0, 0, initval); }
