// Bitmaps of any length: whole-map operations, aligned region allocation,
// remapping, and the text forms used by /proc, /sys and boot options.
//
// Geometry as in bitops.h: 32-bit words, bit n in word n / 32.  A map of
// nbits bits has BITS_TO_LONGS(nbits) words.  The read-only operations
// ignore whatever lies above nbits in the last word; the whole-word ones
// (__bitmap_and/or/xor/andnot) may write it.  None of these operations is
// atomic: the caller serialises writers.
#pragma once

#include <tovix/bitops.h>

// Mask of the bits at and above start in its word.
#define BITMAP_FIRST_WORD_MASK(start) (~(bitmap_word)0 << ((start) % BITMAP_WORD_BITS))
// Mask of the bits below nbits in the last word (all ones for a full word).
#define BITMAP_LAST_WORD_MASK(nbits) (~(bitmap_word)0 >> (-(nbits) % BITMAP_WORD_BITS))

extern "C" {
bool __bitmap_empty(const bitmap_word *bitmap, unsigned int nbits);
bool __bitmap_full(const bitmap_word *bitmap, unsigned int nbits);
bool __bitmap_equal(const bitmap_word *a, const bitmap_word *b, unsigned int nbits);
bool __bitmap_intersects(const bitmap_word *a, const bitmap_word *b, unsigned int nbits);
// Every bit of a is also in b.
bool __bitmap_subset(const bitmap_word *a, const bitmap_word *b, unsigned int nbits);
void __bitmap_complement(bitmap_word *dst, const bitmap_word *src, unsigned int nbits);
// Whole words; true when any result word is nonzero.
bool __bitmap_and(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits);
bool __bitmap_andnot(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits);
void __bitmap_or(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits);
void __bitmap_xor(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits);
// Vacated bits become 0 and the result is clean above nbits; dst may be src.
void __bitmap_shift_right(bitmap_word *dst, const bitmap_word *src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(bitmap_word *dst, const bitmap_word *src, unsigned int shift, unsigned int nbits);
int __bitmap_weight(const bitmap_word *bitmap, unsigned int nbits);

// Set / clear the bits [start, start + nr).
void bitmap_set(bitmap_word *map, unsigned int start, unsigned int nr);
void bitmap_clear(bitmap_word *map, unsigned int start, unsigned int nr);
// The nbits / 32 whole words of src as little-endian 32-bit words.
void bitmap_copy_le(void *dst, const bitmap_word *src, unsigned int nbits);

// First index >= start, a multiple of align_mask + 1, that begins nr clear
// bits below size; a value above size when there is none.
unsigned long bitmap_find_next_zero_area(const bitmap_word *map, unsigned long size,
                                         unsigned long start, unsigned int nr,
                                         unsigned long align_mask);

// Aligned blocks of 2^order bits.  Find-and-take returns the block's first
// bit or -ENOMEM; taking a given block returns 0 or -EBUSY.
int bitmap_find_free_region(bitmap_word *bitmap, unsigned int nbits, int order);
int bitmap_allocate_region(bitmap_word *bitmap, unsigned int pos, int order);
void bitmap_release_region(bitmap_word *bitmap, unsigned int pos, int order);

// How many set bits lie below pos, if bit pos is set; -1 otherwise (and for
// pos outside [0, nbits)).
int bitmap_pos_to_ord(const bitmap_word *buf, int pos, int nbits);
// Position of the ord-th set bit (from 0); 0 when there is none.
int bitmap_ord_to_pos(const bitmap_word *buf, int ord, int nbits);

// Moves each set bit of src that is the n-th set bit of old_map to the
// (n mod weight(new_map))-th set bit of new_map; other bits, and all bits
// when new_map is empty, stay where they are.  dst must not be src.
void bitmap_remap(bitmap_word *dst, const bitmap_word *src, const bitmap_word *old_map,
                  const bitmap_word *new_map, unsigned int nbits);
int bitmap_bitremap(int oldbit, const bitmap_word *old_map, const bitmap_word *new_map, int nbits);
// dst gets the m-th set bit of relmap for every set bit m of orig.
void bitmap_onto(bitmap_word *dst, const bitmap_word *orig, const bitmap_word *relmap, unsigned int nbits);
// dst gets bit p mod sz for every set bit p of orig.
void bitmap_fold(bitmap_word *dst, const bitmap_word *orig, unsigned int sz, unsigned int nbits);

// "0000ff,ffffffff": 32-bit hexadecimal chunks, most significant first.
int bitmap_scnprintf(char *buf, unsigned int len, const bitmap_word *maskp, int nmaskbits);
// "0-3,7": runs of set bits in ascending order.
int bitmap_scnlistprintf(char *buf, unsigned int len, const bitmap_word *maskp, int nmaskbits);
// Reads the hexadecimal form from at most buflen bytes (less at a NUL).
// 0, -EINVAL for malformed text (a trailing comma included), -EOVERFLOW
// when it needs more than nmaskbits bits.  The map is cleared first.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, bitmap_word *maskp, int nmaskbits);
int bitmap_parse_user(const char *ubuf, unsigned int ulen, bitmap_word *maskp, int nmaskbits);
// Reads the range-list form up to the first newline or NUL.  An empty text
// is an empty map.  0, -EINVAL for malformed text, -ERANGE for a bit at
// or above nmaskbits.  The map is cleared first.
int bitmap_parselist(const char *buf, bitmap_word *maskp, int nmaskbits);
int bitmap_parselist_user(const char *ubuf, unsigned int ulen, bitmap_word *maskp, int nmaskbits);

// Set bits of a byte area of any alignment.
size_t memweight(const void *ptr, size_t bytes);
}

// ------------------------------------------------------------ inline forms

static inline void bitmap_zero(bitmap_word *dst, unsigned int nbits)
{
    for (unsigned int i = 0; i < BITS_TO_LONGS(nbits); i++)
        dst[i] = 0;
}

static inline void bitmap_fill(bitmap_word *dst, unsigned int nbits)
{
    unsigned int n = BITS_TO_LONGS(nbits);
    for (unsigned int i = 0; i < n; i++)
        dst[i] = ~(bitmap_word)0;
    if (n)
        dst[n - 1] = BITMAP_LAST_WORD_MASK(nbits);
}

static inline void bitmap_copy(bitmap_word *dst, const bitmap_word *src, unsigned int nbits)
{
    for (unsigned int i = 0; i < BITS_TO_LONGS(nbits); i++)
        dst[i] = src[i];
}

static inline bool bitmap_and(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    return __bitmap_and(dst, a, b, nbits);
}

static inline void bitmap_or(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    __bitmap_or(dst, a, b, nbits);
}

static inline void bitmap_xor(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    __bitmap_xor(dst, a, b, nbits);
}

static inline bool bitmap_andnot(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    return __bitmap_andnot(dst, a, b, nbits);
}

static inline void bitmap_complement(bitmap_word *dst, const bitmap_word *src, unsigned int nbits)
{
    __bitmap_complement(dst, src, nbits);
}

static inline bool bitmap_equal(const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    return __bitmap_equal(a, b, nbits);
}

static inline bool bitmap_intersects(const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    return __bitmap_intersects(a, b, nbits);
}

static inline bool bitmap_subset(const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    return __bitmap_subset(a, b, nbits);
}

static inline bool bitmap_empty(const bitmap_word *src, unsigned int nbits)
{
    return __bitmap_empty(src, nbits);
}

static inline bool bitmap_full(const bitmap_word *src, unsigned int nbits)
{
    return __bitmap_full(src, nbits);
}

static inline int bitmap_weight(const bitmap_word *src, unsigned int nbits)
{
    return __bitmap_weight(src, nbits);
}

static inline void bitmap_shift_right(bitmap_word *dst, const bitmap_word *src, unsigned int shift, unsigned int nbits)
{
    __bitmap_shift_right(dst, src, shift, nbits);
}

static inline void bitmap_shift_left(bitmap_word *dst, const bitmap_word *src, unsigned int shift, unsigned int nbits)
{
    __bitmap_shift_left(dst, src, shift, nbits);
}

static inline int bitmap_parse(const char *buf, unsigned int buflen, bitmap_word *maskp, int nmaskbits)
{
    return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
