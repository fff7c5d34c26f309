// Character classes of ISO 8859-1 (Latin-1); there is no locale.
//
// Every test is one lookup in `_ctype` and a mask.  The argument is taken
// as an unsigned byte, so a plain (signed) char with the top bit set finds
// its Latin-1 class instead of indexing before the table.
#pragma once

#include <tovix/types.h>

enum ctype_class : unsigned char {
    CTYPE_UPPER = 0x01,
    CTYPE_LOWER = 0x02,
    CTYPE_DIGIT = 0x04,
    CTYPE_CNTRL = 0x08,
    CTYPE_PUNCT = 0x10,
    CTYPE_SPACE = 0x20,     // white space
    CTYPE_HEXLETTER = 0x40, // a-f, A-F
    CTYPE_HARDSPACE = 0x80, // 0x20 and the no-break space 0xa0
};

extern "C" {
extern const unsigned char _ctype[256];
}

static inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }

static inline int isalnum(int c) { return (__ismask(c) & (CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT)) != 0; }
static inline int isalpha(int c) { return (__ismask(c) & (CTYPE_UPPER | CTYPE_LOWER)) != 0; }
static inline int iscntrl(int c) { return (__ismask(c) & CTYPE_CNTRL) != 0; }
static inline int isdigit(int c) { return (__ismask(c) & CTYPE_DIGIT) != 0; }
static inline int islower(int c) { return (__ismask(c) & CTYPE_LOWER) != 0; }
static inline int ispunct(int c) { return (__ismask(c) & CTYPE_PUNCT) != 0; }
static inline int isspace(int c) { return (__ismask(c) & CTYPE_SPACE) != 0; }
static inline int isupper(int c) { return (__ismask(c) & CTYPE_UPPER) != 0; }
static inline int isxdigit(int c) { return (__ismask(c) & (CTYPE_DIGIT | CTYPE_HEXLETTER)) != 0; }
// Visible characters and the two spaces; controls and 0x80-0x9f are not.
static inline int isprint(int c)
{
    return (__ismask(c) & (CTYPE_PUNCT | CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT | CTYPE_HARDSPACE)) != 0;
}

// Latin-1 capitals fold too.  The result is the byte value (0..255).
static inline int tolower(int c)
{
    unsigned char u = (unsigned char)c;
    return isupper(u) ? u + 0x20 : u;
}

static inline int toupper(int c)
{
    unsigned char u = (unsigned char)c;
    return islower(u) ? u - 0x20 : u;
}

// Fast fold for a byte already known to be an ASCII letter or digit (hex
// digits, format conversions): no table lookup.
static inline char _tolower(const char c) { return c | 0x20; }
