// The hash of a path component, and the scanner that finds the end of a
// component and hashes it in the same pass.
//
// Both work a 32-bit little-endian word at a time: the hash is
// (hash + word) * 9 for every whole word, and the 1-3 bytes of a last
// partial word are added (high bytes zero) without the multiply.  The
// dentry cache hashes whole names with full_name_hash, the path walk
// scans names with hash_name; a name must hash the same either way, so the
// bucket it was entered under is the one the walk looks in.
//
// The scanner reads up to 3 bytes past the byte that ends the component,
// but never past the end of the page holding that byte: a name may end
// just before an unmapped page.  Words that would cross a page end are
// assembled a byte at a time up to the terminator.
//
// Portable: the host tests build this header as it is.
#pragma once

#include <tovix/types.h>

namespace name_hash_detail {

constexpr unsigned long scan_page_size = 4096;
constexpr u32 ones = 0x01010101u;
constexpr u32 highs = 0x80808080u;
constexpr u32 slashes = 0x2f2f2f2fu; // '/' in every byte

typedef u32 __attribute__((aligned(1), may_alias)) unaligned_u32;

// The high bit of the first zero byte of w is set (bits above it may be
// set falsely, below it never): enough to find the first terminator.
constexpr u32 zero_bytes(u32 w) { return (w - ones) & ~w & highs; }

// A 4-byte load at p that may run past the name but stays in its page.
// The address sanitiser would object to the bytes past the terminator; they
// are read on purpose and never used.
#if defined(TOVIX_HOST)
__attribute__((no_sanitize_address))
#endif
inline u32 load_word(const unsigned char *p)
{
    return *reinterpret_cast<const unaligned_u32 *>(p);
}

// The word at p for the scanner: read whole when it lies in one page,
// otherwise byte by byte up to and including a NUL or '/' (the following
// bytes are left zero: they are never part of the component).
inline u32 scan_word(const unsigned char *p)
{
    if (((unsigned long)p & (scan_page_size - 1)) <= scan_page_size - 4)
        return load_word(p);
    u32 w = 0;
    for (unsigned int i = 0; i < 4; i++) {
        unsigned char c = p[i];
        w |= (u32)c << (8 * i);
        if (c == 0 || c == '/')
            break;
    }
    return w;
}

} // namespace name_hash_detail

extern "C" {
// Hash of `len` bytes at `name`; the empty name hashes to 0.
unsigned int full_name_hash(const unsigned char *name, unsigned int len);
}

// Scans the component at `name` up to the first NUL or '/': its hash (as
// full_name_hash over its bytes) and length, laid out as qstr's hash_len
// (the hash in the low half).
static inline u64 hash_name(const char *name)
{
    using namespace name_hash_detail;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    u32 hash = 0, len = 0;
    for (;;) {
        u32 w = scan_word(p + len);
        u32 stop = zero_bytes(w) | zero_bytes(w ^ slashes);
        if (stop) {
            unsigned int bytes = (unsigned int)__builtin_ctz(stop) / 8;
            if (bytes)
                hash += w & ((1u << (8 * bytes)) - 1);
            return (u64)(len + bytes) << 32 | hash;
        }
        hash = (hash + w) * 9;
        len += 4;
    }
}
